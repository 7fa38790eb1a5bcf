#include "artefact/prepare.h"

#include <array>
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

}  // namespace

Result<WorkspaceArtefactPaths> prepare_artefacts(const fs::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const ArtefactVersions& versions,
                                                 const std::optional<fs::path>& fsd_path,
                                                 const std::optional<fs::path>& workspace_path,
                                                 const std::optional<fs::path>& kvx_path) {
    const fs::path artifacts_dir = cache_dir / "artifacts";
    if (!platform::path_to_utf8(artifacts_dir)) return ChainedError("Couldn't get path as string");
    // Refused before anything is created, deleted or downloaded.
    if (!workspace_path || !fsd_path) TOVIK_TRY(versions.workspace);
    if (!kvx_path) TOVIK_TRY(versions.kvx);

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

    // A plan's version is a name wherever nothing is given in its place.
    struct Plan {
        ArtefactKind kind;
        const std::optional<fs::path>& given;
        const Result<settings::VersionName>& version;
    };
    const std::array<Plan, 3> plans = {Plan{ArtefactKind::workspace, workspace_path, versions.workspace},
                                       Plan{ArtefactKind::kvx, kvx_path, versions.kvx},
                                       Plan{ArtefactKind::fsdaemon, fsd_path, versions.workspace}};
    // Held from before the fetch, so a pruning launcher never removes a
    // version between its fetch and the start of the server that uses it.
    std::vector<platform::FileLock> in_use;
    for (const auto& plan : plans)
        if (!plan.given)
            if (auto hold = hold_version(artifacts_dir, *plan.version)) in_use.push_back(std::move(*hold));

    std::array<Pending, 3> pending;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        auto copy = reporter.clone_reporter();
        if (plans[i].given)
            pending[i].given = *plans[i].given;
        else
            pending[i] = start_fetch(plans[i].kind, *plans[i].version, artifacts_dir, std::move(copy));
    }

    auto workspace = pending[0].collect();
    if (!workspace) return workspace.error();
    auto kvx_dir = pending[1].collect();
    if (!kvx_dir) return kvx_dir.error();
    auto fsdaemon_dir = pending[2].collect();
    if (!fsdaemon_dir) return fsdaemon_dir.error();

    auto fsdaemon = fsdaemon_entry(*fsdaemon_dir);
    if (!fsdaemon) return fsdaemon.error();
    fs::path java = *kvx_dir / "bin" / platform::path_from_utf8(platform::java_executable_name());
    // The programs run from the cache: once every entry down to them is
    // trusted, nobody else can change what these paths name before they run.
    if (!kvx_path) TOVIK_TRY(check_cache_path(java));
    if (!fsd_path) TOVIK_TRY(check_cache_path(*fsdaemon));
    return WorkspaceArtefactPaths{std::move(fsdaemon).value(), std::move(workspace).value(), std::move(java),
                                  std::move(in_use), !workspace_path.has_value()};
}

}  // namespace tovik::artefact
