// A real artefact repository on loopback (the stand-in program) and a
// launcher run against it, each with its own temporary home and cache.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "artefact/fetch.h"
#include "artefact/kind.h"
#include "platform/platform.h"
#include "standins.h"
#include "support/archive.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik::e2e {

namespace fs = std::filesystem;
using artefact::ArtefactKind;

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ArtefactRepository {
public:
    // The request path of an artefact on this host.
    static std::string path_of(ArtefactKind kind, const std::string& version) {
        return artefact::artefact_url_for("/tovik-parts", platform::os_name(), platform::arch_name(), kind,
                                          version);
    }

    void publish(ArtefactKind kind, const std::string& version, const std::string& archive) {
        fs::path file = root_ / "files" / fs::path(path_of(kind, version)).relative_path();
        fs::create_directories(file.parent_path());
        test::write_file(file, archive);
    }

    // Faults are "PATH=SPEC" as the stand-in takes them.
    void start(const std::vector<std::string>& faults = {}) {
        stop();
        fs::path ready = root_ / ("ready" + std::to_string(++starts_));
        std::vector<std::string> args = {
            "serve",        "--root", (root_ / "files").string(),       "--ready-file",
            ready.string(), "--log",  (root_ / "requests.log").string()};
        for (const auto& f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        server_ = std::make_unique<test::BackgroundProcess>(standin("artefact_repository"), args);
        ASSERT_TRUE(test::wait_for_file(ready, std::chrono::seconds(10)));
        base_url_ = "http://127.0.0.1:" + lines_of(test::read_file(ready)).at(0) + "/tovik-parts";
    }

    void stop() { server_.reset(); }

    const std::string& base_url() const { return base_url_; }

    // Statuses answered for `path`, in order.
    std::vector<int> answers(const std::string& path) const {
        std::vector<int> statuses;
        std::error_code ignored;
        if (!fs::exists(root_ / "requests.log", ignored)) return statuses;
        for (const auto& line : lines_of(test::read_file(root_ / "requests.log")))
            if (line.rfind(path + " ", 0) == 0) statuses.push_back(std::stoi(line.substr(path.size() + 1)));
        return statuses;
    }
    // The "Range" header of each request for `path` ("" when it had none).
    std::vector<std::string> ranges(const std::string& path) const {
        std::vector<std::string> out;
        std::error_code ignored;
        if (!fs::exists(root_ / "requests.log", ignored)) return out;
        for (const auto& line : lines_of(test::read_file(root_ / "requests.log"))) {
            if (line.rfind(path + " ", 0) != 0) continue;
            const auto space = line.find(' ', path.size() + 1);
            out.push_back(space == std::string::npos ? "" : line.substr(space + 1));
        }
        return out;
    }
    size_t requests(ArtefactKind kind, const std::string& version) const {
        return answers(path_of(kind, version)).size();
    }

private:
    test::TempDir root_;
    std::unique_ptr<test::BackgroundProcess> server_;
    std::string base_url_;
    int starts_ = 0;
};

// A kvx runtime whose java ends at once with status 0.
inline std::string kvx_archive(const std::string& marker_text = "runtime") {
    return test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                               test::file_entry("release", marker_text), test::directory_entry("bin/")});
}

inline std::string workspace_archive() {
    return test::make_tar_zst(
        {test::file_entry("argfile.txt", "-Xmx512m\n"), test::file_entry("lib/server.jar", "jar")});
}

inline std::string fsdaemon_archive() {
    return test::make_tar_zst({test::file_entry("fsdaemon", "daemon", 0755)});
}

// Counts what the fetch reports: one download, its total and its bytes.
struct Tally {
    std::mutex lock;
    int started = 0;
    int finished = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t counted = 0;
};

class TallyStream final : public http::ByteStream {
public:
    TallyStream(std::unique_ptr<http::ByteStream> inner, std::shared_ptr<Tally> tally)
        : inner_(std::move(inner)), tally_(std::move(tally)) {}
    ~TallyStream() override {
        std::lock_guard guard(tally_->lock);
        ++tally_->finished;
    }
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        auto got = inner_->read(buffer, size);
        if (got) {
            std::lock_guard guard(tally_->lock);
            tally_->counted += *got;
        }
        return got;
    }

private:
    std::unique_ptr<http::ByteStream> inner_;
    std::shared_ptr<Tally> tally_;
};

class TallyReporter final : public progress::ProgressReporter {
public:
    std::unique_ptr<progress::TrackedStream> track_download(std::unique_ptr<http::ByteStream> stream,
                                                            std::optional<std::uint64_t> total,
                                                            std::string_view) const override {
        {
            std::lock_guard guard(tally->lock);
            ++tally->started;
            tally->total = total;
        }
        return std::make_unique<TallyStream>(std::move(stream), tally);
    }
    std::unique_ptr<progress::ProgressReporter> clone_reporter() const override {
        return std::make_unique<TallyReporter>(*this);
    }
    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
};

// A fetch of the kvx runtime VERSION run in this process, as `launch
// workspace` runs it, with the waits between requests recorded instead of
// slept.
struct Fetched {
    Result<fs::path> result;
    std::vector<double> waits;
    std::shared_ptr<Tally> tally;
};

inline Fetched fetch(const ArtefactRepository& repository, const fs::path& artifacts,
                     const std::string& version) {
    TallyReporter reporter;
    std::vector<double> waits;
    const std::string url =
        repository.base_url() +
        ArtefactRepository::path_of(ArtefactKind::kvx, version).substr(std::string("/tovik-parts").size());
    auto result = artefact::fetch_artefact(url, version, ArtefactKind::kvx, artifacts, reporter,
                                           [&](const http::Wait& wait) { waits.push_back(wait.seconds); });
    return {std::move(result), waits, reporter.tally};
}

// One user's launcher: its own home and cache, and local copies of the
// artefacts it does not download.
class Launcher {
public:
    Launcher() {
        fs::create_directories(workspace_dir());
        test::write_file(workspace_dir() / "argfile.txt", "-Xmx512m\n");
        fs::create_directories(fsd_dir());
        test::write_file(fsd_dir() / "fsdaemon", "daemon");
        fs::create_directories(kvx_dir() / "bin");
        test::write_file(kvx_dir() / java_entry(), java_that_exits());
        fs::permissions(kvx_dir() / java_entry(), fs::perms::owner_all);
    }

    fs::path cache() const { return dir_ / "cache"; }
    fs::path artefact(ArtefactKind kind, const std::string& version) const {
        return cache() / "artifacts" / version / std::string(artefact::display_name(kind));
    }
    fs::path workspace_dir() const { return dir_ / "local/workspace"; }
    fs::path fsd_dir() const { return dir_ / "local/fsd"; }
    fs::path kvx_dir() const { return dir_ / "local/kvx"; }
    const test::TempDir& dir() const { return dir_; }

    // The words of `launch workspace` with the given options after
    // "workspace"; the progress as JSON lines unless `bars`.
    std::vector<std::string> launch_words(const std::vector<std::string>& options, bool json = true,
                                          const std::optional<fs::path>& cache_path = std::nullopt) const {
        std::vector<std::string> args = {"launch", "-c", cache_path.value_or(cache()).string()};
        if (json) args.push_back("--machine-readable-progress");
        args.push_back("workspace");
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    // The options with which only the kvx runtime is downloaded.
    std::vector<std::string> kvx_only(const std::string& kvx_version) const {
        return {"--version",        "1.0",
                "--kvx-version",    kvx_version,
                "--workspace-path", workspace_dir().string(),
                "--fsd-path",       fsd_dir().string()};
    }

    test::RunResult launch(const ArtefactRepository& repository, const std::vector<std::string>& options,
                           bool json = true, const std::string& log = "warn",
                           const std::optional<fs::path>& cache_path = std::nullopt) const {
        test::RunOptions run_options;
        run_options.env = env(repository, log);
        return test::run(TOVIK_EXE, launch_words(options, json, cache_path), run_options);
    }

    test::RunResult launch_kvx(const ArtefactRepository& repository, const std::string& kvx_version,
                               bool json = true) const {
        return launch(repository, kvx_only(kvx_version), json);
    }

    std::map<std::string, std::optional<std::string>> env(const ArtefactRepository& repository,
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

private:
    test::TempDir dir_;
};

}  // namespace tovik::e2e
