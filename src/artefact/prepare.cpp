#include "artefact/prepare.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "artefact/cache_trust.h"
#include "artefact/fetch.h"
#include "artefact/kind.h"
#include "artefact/prune.h"
#include "base/os_error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/own_files.h"
#include "platform/path.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

// One artefact: either a path given by the user, or a worker fetching it.
struct Pending {
    std::optional<fs::path> given;
    std::future<Result<fs::path>> fetched;

    Result<fs::path> collect() {
        if (given) return *given;
        try {
            return fetched.get();
        } catch (...) {
            return ChainedError("An artefact worker ended abnormally");
        }
    }
};

Pending start_fetch(ArtefactKind kind, const settings::VersionName& version, const fs::path& artifacts_dir,
                    std::unique_ptr<progress::ProgressReporter> reporter) {
    Pending pending;
    std::promise<Result<fs::path>> promise;
    pending.fetched = promise.get_future();
    try {
        // The worker owns copies of all it uses; it is detached when a
        // failure of an earlier kind means nobody waits for it any more.
        std::thread worker([kind, url = artefact_url(kind, version), version, artifacts_dir,
                            reporter = std::move(reporter), promise = std::move(promise)]() mutable {
            try {
                auto result = fetch_artefact(url, version, kind, artifacts_dir, *reporter);
                // Nothing of the worker may outlive the answer: the process
                // can end as soon as the last result is collected.
                reporter.reset();
                promise.set_value(std::move(result));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        worker.detach();
    } catch (const std::system_error& e) {
        std::promise<Result<fs::path>> failed;
        pending.fetched = failed.get_future();
        failed.set_value(ChainedError(std::string("Unable to start an artefact worker: ") + e.what()));
    }
    return pending;
}

// The first entry of the fsdaemon directory, in the file system's order.
Result<fs::path> fsdaemon_entry(const fs::path& dir) {
    auto status = platform::file_status(dir);
    if (!status || status->type != platform::FileType::directory)
        return ChainedError(platform::path_display(dir) + " must be a directory");
    auto first = platform::first_directory_entry(dir);
    if (!first) return first.error();
    if (!*first) return ChainedError("directory " + platform::path_display(dir) + " is empty");
    return **first;
}

// What the server is started from, out of the kinds' directories: the
// fsdaemon directory's first entry, the workspace directory, and the Java
// executable of the runtime.
Result<WorkspaceArtefactPaths> hand_on(const ByKind<fs::path>& directories, const ArtefactChoices& choices,
                                       std::vector<platform::FileLock> in_use) {
    auto fsdaemon = fsdaemon_entry(directories[ArtefactKind::fsdaemon]);
    if (!fsdaemon) return fsdaemon.error();
    fs::path java =
        directories[ArtefactKind::kvx] / "bin" / platform::path_from_utf8(platform::java_executable_name());
    // The programs run from the cache: once every entry down to them is
    // trusted, nobody else can change what these paths name before they run.
    if (!choices.given[ArtefactKind::kvx]) TOVIK_TRY(check_cache_path(java));
    if (!choices.given[ArtefactKind::fsdaemon]) TOVIK_TRY(check_cache_path(*fsdaemon));
    return WorkspaceArtefactPaths{std::move(fsdaemon).value(), directories[ArtefactKind::workspace],
                                  std::move(java), std::move(in_use),
                                  !choices.given[ArtefactKind::workspace].has_value()};
}

// Whether a kind fetched in `source`'s version is not given.
bool fetches_in(VersionSource source, const ArtefactChoices& choices) {
    return std::ranges::any_of(settings::artefact_kinds, [&](const settings::ArtefactKindRow& row) {
        return row.version == source && !choices.given[row.kind];
    });
}

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::path_from_utf8(*text);
}

}  // namespace

const Result<settings::VersionName>& ArtefactVersions::operator[](VersionSource source) const {
    switch (source) {
        case VersionSource::workspace:
            return workspace;
        case VersionSource::runtime:
            return runtime;
    }
    return runtime;  // not reached: every source has its case
}

ArtefactChoices artefact_choices(const Result<settings::VersionName>& workspace_version,
                                 const cli::ArtefactArgs& args) {
    ArtefactChoices choices{
        {workspace_version,
         settings::VersionName::parse(args.kvx_version.value_or(std::string(default_kvx_version)))},
        {}};
    for (const auto& row : settings::artefact_kinds)
        choices.given[row.kind] = as_path(args.given_path(row.kind));
    return choices;
}

Result<WorkspaceArtefactPaths> prepare_artefacts(const fs::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const ArtefactChoices& choices) {
    const fs::path artifacts_dir = artifacts_directory(cache_dir);
    if (!platform::path_to_utf8(artifacts_dir)) return ChainedError("Couldn't get path as string");
    // Refused before anything is created, deleted or downloaded.
    for (const VersionSource source : settings::version_sources)
        if (fetches_in(source, choices)) TOVIK_TRY(choices.versions[source]);

    // Nothing made in the cache from here on is writable by others.
    platform::PrivateFileCreation private_files;
    auto made = platform::create_directories(artifacts_dir);
    if (!made)
        return made.error().with_context("Couldn't create artifacts cache directory: " +
                                         platform::path_display(artifacts_dir));
    TOVIK_TRY(check_cache_path(artifacts_dir));

    // Before any worker runs: changing the character type while another
    // thread converts names would be a race.
    platform::use_utf8_locale();

    // A kind's version is a name wherever nothing is given in its place.
    const auto version_of = [&](ArtefactKind kind) -> const settings::VersionName& {
        return *choices.versions[settings::kind_row(kind).version];
    };
    // Held from before the fetch, so a pruning launcher never removes a
    // version between its fetch and the start of the server that uses it.
    std::vector<platform::FileLock> in_use;
    for (const ArtefactKind kind : settings::preparation_order)
        if (!choices.given[kind])
            if (auto hold = hold_version(artifacts_dir, version_of(kind))) in_use.push_back(std::move(*hold));

    ByKind<Pending> pending;
    for (const ArtefactKind kind : settings::preparation_order) {
        auto copy = reporter.clone_reporter();
        if (choices.given[kind])
            pending[kind].given = *choices.given[kind];
        else
            pending[kind] = start_fetch(kind, version_of(kind), artifacts_dir, std::move(copy));
    }
    ByKind<fs::path> directories;
    for (const ArtefactKind kind : settings::preparation_order) {
        auto directory = pending[kind].collect();
        if (!directory) return directory.error();
        directories[kind] = std::move(directory).value();
    }
    return hand_on(directories, choices, std::move(in_use));
}

}  // namespace tovik::artefact
