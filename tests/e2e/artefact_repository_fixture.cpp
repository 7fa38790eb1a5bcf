#include "artefact_repository_fixture.h"

#include "platform/host.h"
#include "settings/version_name.h"

namespace tovik::e2e {

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Built by the launcher's own URL function with a bare path as the base, so the published files
// follow its layout for this operating system and architecture.
std::string ArtefactRepository::path_of(ArtefactKind kind, const std::string& version) {
    return artefact::artefact_url_for("/tovik-parts", platform::os_name(), platform::arch_name(), kind,
                                      version);
}

void ArtefactRepository::publish(ArtefactKind kind, const std::string& version, const std::string& archive) {
    // The request path starts with a slash, and joining an absolute path would discard root_.
    // relative_path removes the slash and keeps the file inside the temporary folder.
    fs::path file = root_ / "files" / fs::path(path_of(kind, version)).relative_path();
    fs::create_directories(file.parent_path());
    test::write_file(file, archive);
}

void ArtefactRepository::publish_replacement(ArtefactKind kind, const std::string& version,
                                             const std::string& archive) {
    fs::path file = root_ / "files" / fs::path(path_of(kind, version) + ".new").relative_path();
    fs::create_directories(file.parent_path());
    test::write_file(file, archive);
}

void ArtefactRepository::start(const std::vector<std::string>& faults) {
    stop();
    // Each start waits for a file of its own name (ready1, ready2). With a shared name, the file
    // left by the previous server would end the wait at once and yield the old port.
    fs::path ready = root_ / ("ready" + std::to_string(++starts_));
    std::vector<std::string> args = {
        "serve",        "--root", (root_ / "files").string(),       "--ready-file",
        ready.string(), "--log",  (root_ / "requests.log").string()};
    for (const auto& f : faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    server_ = std::make_unique<test::BackgroundProcess>(standin("artefact_repository"), args);
    // A fatal assertion needs a function returning void and leaves only this function, so a caller
    // continues with the previous base_url_.
    ASSERT_TRUE(test::wait_for_file(ready, std::chrono::seconds(10)));
    base_url_ = "http://127.0.0.1:" + lines_of(test::read_file(ready)).at(0) + "/tovik-parts";
}

// A log line holds the path, the status and, if one was sent, the range, separated by spaces. From
// "/p 206 bytes=20-" stoi reads 206 and stops at the next space. Without a log file the list is
// empty.
std::vector<int> ArtefactRepository::answers(const std::string& path) const {
    std::vector<int> statuses;
    std::error_code ignored;
    if (!fs::exists(root_ / "requests.log", ignored)) return statuses;
    // The space after the path makes the match exact; otherwise requests for a longer path with
    // the same beginning would count too.
    for (const auto& line : lines_of(test::read_file(root_ / "requests.log")))
        if (line.rfind(path + " ", 0) == 0) statuses.push_back(std::stoi(line.substr(path.size() + 1)));
    return statuses;
}

std::vector<std::string> ArtefactRepository::ranges(const std::string& path) const {
    std::vector<std::string> out;
    std::error_code ignored;
    if (!fs::exists(root_ / "requests.log", ignored)) return out;
    for (const auto& line : lines_of(test::read_file(root_ / "requests.log"))) {
        if (line.rfind(path + " ", 0) != 0) continue;
        // The search begins at the status, so the space found is the one after it. The rest of the
        // line is the range, and "/p 200" gives an empty string, which keeps this list in step
        // with answers().
        const auto space = line.find(' ', path.size() + 1);
        out.push_back(space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
}

// Counts every logged answer whatever its status, so retries and resumed requests are included.
size_t ArtefactRepository::requests(ArtefactKind kind, const std::string& version) const {
    return answers(path_of(kind, version)).size();
}

// The marker text ends up in the release file, which lets a test tell two archives of the same
// version apart after unpacking.
std::string kvx_archive(const std::string& marker_text) {
    return test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                               test::file_entry("release", marker_text), test::directory_entry("bin/")});
}

std::string workspace_archive() {
    return test::make_tar_zst(
        {test::file_entry("argfile.txt", "-Xmx512m\n"), test::file_entry("lib/server.jar", "jar")});
}

std::string fsdaemon_archive() { return test::make_tar_zst({test::file_entry("fsdaemon", "daemon", 0755)}); }

TallyStream::TallyStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Tally> tally)
    : inner_(std::move(inner)), tally_(std::move(tally)) {}

// Counts streams destroyed, whether or not they completed. Once it equals started, no tracked
// stream is still alive.
TallyStream::~TallyStream() {
    std::lock_guard guard(tally_->lock);
    ++tally_->finished;
}

Result<std::size_t> TallyStream::read(char* buffer, std::size_t size) {
    auto got = inner_->read(buffer, size);
    // Failed reads add nothing. The lock is taken only after the inner read, so a slow download
    // does not block a test looking at the tally.
    if (got) {
        std::lock_guard guard(tally_->lock);
        tally_->counted += *got;
    }
    return got;
}

void TallyStream::restart() {
    std::lock_guard guard(tally_->lock);
    ++tally_->restarts;
    // The download begins again from its first byte, so earlier bytes must not count: 20 bytes, a
    // restart and 50 more leave 50.
    tally_->counted = 0;
}

void TallyStream::complete() {
    std::lock_guard guard(tally_->lock);
    ++tally_->completed;
}

std::unique_ptr<progress::TrackedStream> TallyReporter::track_download(std::unique_ptr<ByteStream> stream,
                                                                       std::optional<std::uint64_t> total,
                                                                       std::string_view) const {
    {
        // The method is const but may still change the tally, since only the pointer to it is
        // const.
        std::lock_guard guard(tally->lock);
        ++tally->started;
        tally->total = total;
    }
    return std::make_unique<TallyStream>(std::move(stream), tally);
}

std::unique_ptr<progress::ProgressReporter> TallyReporter::clone_reporter() const {
    // The copy shares the tally pointer, so downloads tracked through a clone are counted in the
    // original's tally.
    return std::make_unique<TallyReporter>(*this);
}

Fetched fetch(const ArtefactRepository& repository, const fs::path& artifacts, const std::string& version) {
    TallyReporter reporter;
    std::vector<double> waits;
    std::vector<std::string> notices;
    // Both base_url() and path_of() contain /tovik-parts, so it is cut from the second to appear
    // once in the URL.
    const std::string url =
        repository.base_url() +
        ArtefactRepository::path_of(ArtefactKind::kvx, version).substr(std::string("/tovik-parts").size());
    auto name = settings::VersionName::parse(version);
    // A version that does not parse returns its error before any request, with no waits and an
    // untouched tally.
    if (!name) return {name.error(), waits, notices, reporter.tally};
    auto result = artefact::fetch_artefact(url, *name, ArtefactKind::kvx, artifacts, reporter,
                                           [&](const http::Wait& wait) {
                                               // The wait is recorded and the callback returns at
                                               // once, so tests of retries take no real time.
                                               waits.push_back(wait.seconds);
                                               notices.push_back(wait.notice);
                                           });
    return {std::move(result), waits, notices, reporter.tally};
}

Launcher::Launcher() {
    fs::create_directories(workspace_dir());
    test::write_file(workspace_dir() / "argfile.txt", "-Xmx512m\n");
    fs::create_directories(fsd_dir());
    test::write_file(fsd_dir() / "fsdaemon", "daemon");
    fs::create_directories(kvx_dir() / "bin");
    test::write_file(kvx_dir() / java_entry(), java_that_exits());
    // The launcher executes this file, so it needs the execute permission, which can be set only
    // once the file exists.
    fs::permissions(kvx_dir() / java_entry(), fs::perms::owner_all);
}

fs::path Launcher::artefact(ArtefactKind kind, const std::string& version) const {
    return cache() / "artifacts" / version / std::string(artefact::display_name(kind));
}

// The cache and progress options belong to launch and must come before the word workspace; the
// caller's options follow it.
std::vector<std::string> Launcher::launch_words(const std::vector<std::string>& options, bool json,
                                                const std::optional<fs::path>& cache_path) const {
    std::vector<std::string> args = {"launch", "-c", cache_path.value_or(cache()).string()};
    if (json) args.push_back("--machine-readable-progress");
    args.push_back("workspace");
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// With local paths for the workspace and fsdaemon, nothing is fetched in version 1.0, so it need
// not be published.
std::vector<std::string> Launcher::kvx_only(const std::string& kvx_version) const {
    return {"--version",        "1.0",
            "--kvx-version",    kvx_version,
            "--workspace-path", workspace_dir().string(),
            "--fsd-path",       fsd_dir().string()};
}

test::RunResult Launcher::launch(const ArtefactRepository& repository,
                                 const std::vector<std::string>& options, bool json, const std::string& log,
                                 const std::optional<fs::path>& cache_path) const {
    test::RunOptions run_options;
    run_options.env = env(repository, log);
    return test::run(TOVIK_EXE, launch_words(options, json, cache_path), run_options);
}

test::RunResult Launcher::launch_kvx(const ArtefactRepository& repository, const std::string& kvx_version,
                                     bool json) const {
    return launch(repository, kvx_only(kvx_version), json);
}

// Reads the address at the time of the call, so a map built before a restart may name a port no
// longer served. The proxy variables get no value, because a proxy set on the machine could take
// the loopback requests.
std::map<std::string, std::optional<std::string>> Launcher::env(const ArtefactRepository& repository,
                                                                const std::string& log) const {
    return {{"HOME", (dir_ / "home").string()},
            {"LOCALAPPDATA", std::nullopt},
            {"TOVIK_LOG", log},
            {"TOVIK_ARTEFACT_REPOSITORY_URL", repository.base_url()},
            {"http_proxy", std::nullopt},
            {"https_proxy", std::nullopt},
            {"all_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"ALL_PROXY", std::nullopt}};
}

}  // namespace tovik::e2e
