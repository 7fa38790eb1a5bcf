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
#include "standins.h"
#include "support/archive.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik::e2e {

namespace fs = std::filesystem;
using artefact::ArtefactKind;

size_t count_of(const std::string& text, const std::string& needle);

std::vector<std::string> lines_of(const std::string& text);

class ArtefactRepository {
public:
    // The request path of an artefact on this host.
    static std::string path_of(ArtefactKind kind, const std::string& version);

    void publish(ArtefactKind kind, const std::string& version, const std::string& archive);
    // What the "replaced-after" fault serves in place of the published archive.
    void publish_replacement(ArtefactKind kind, const std::string& version, const std::string& archive);

    // Faults are "PATH=SPEC" as the stand-in takes them.
    void start(const std::vector<std::string>& faults = {});

    void stop() { server_.reset(); }

    const std::string& base_url() const { return base_url_; }

    // Statuses answered for `path`, in order.
    std::vector<int> answers(const std::string& path) const;
    // The "Range" header of each request for `path` ("" when it had none).
    std::vector<std::string> ranges(const std::string& path) const;
    size_t requests(ArtefactKind kind, const std::string& version) const;

private:
    test::TempDir root_;
    std::unique_ptr<test::BackgroundProcess> server_;
    std::string base_url_;
    int starts_ = 0;
};

// A kvx runtime whose java ends at once with status 0.
std::string kvx_archive(const std::string& marker_text = "runtime");

std::string workspace_archive();

std::string fsdaemon_archive();

// Counts what the fetch reports: one download, its total and its bytes.
struct Tally {
    std::mutex lock;
    int started = 0;
    int finished = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t counted = 0;
    int restarts = 0;
    int completed = 0;
};

class TallyStream final : public progress::TrackedStream {
public:
    TallyStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Tally> tally);
    ~TallyStream() override;
    Result<std::size_t> read(char* buffer, std::size_t size) override;
    void restart() override;
    void complete() override;

private:
    std::unique_ptr<ByteStream> inner_;
    std::shared_ptr<Tally> tally_;
};

class TallyReporter final : public progress::ProgressReporter {
public:
    std::unique_ptr<progress::TrackedStream> track_download(std::unique_ptr<ByteStream> stream,
                                                            std::optional<std::uint64_t> total,
                                                            std::string_view) const override;
    std::unique_ptr<progress::ProgressReporter> clone_reporter() const override;
    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
};

// A fetch of the kvx runtime VERSION run in this process, as `launch
// workspace` runs it, with the waits between requests recorded instead of
// slept.
struct Fetched {
    Result<fs::path> result;
    std::vector<double> waits;
    std::vector<std::string> notices;  // what was said before each wait
    std::shared_ptr<Tally> tally;
};

Fetched fetch(const ArtefactRepository& repository, const fs::path& artifacts, const std::string& version);

// One user's launcher: its own home and cache, and local copies of the
// artefacts it does not download.
class Launcher {
public:
    Launcher();

    fs::path cache() const { return dir_ / "cache"; }
    fs::path artefact(ArtefactKind kind, const std::string& version) const;
    fs::path workspace_dir() const { return dir_ / "local/workspace"; }
    fs::path fsd_dir() const { return dir_ / "local/fsd"; }
    fs::path kvx_dir() const { return dir_ / "local/kvx"; }
    const test::TempDir& dir() const { return dir_; }

    // The words of `launch workspace` with the given options after
    // "workspace"; the progress as JSON lines unless `bars`.
    std::vector<std::string> launch_words(const std::vector<std::string>& options, bool json = true,
                                          const std::optional<fs::path>& cache_path = std::nullopt) const;

    // The options with which only the kvx runtime is downloaded.
    std::vector<std::string> kvx_only(const std::string& kvx_version) const;

    test::RunResult launch(const ArtefactRepository& repository, const std::vector<std::string>& options,
                           bool json = true, const std::string& log = "warn",
                           const std::optional<fs::path>& cache_path = std::nullopt) const;

    test::RunResult launch_kvx(const ArtefactRepository& repository, const std::string& kvx_version,
                               bool json = true) const;

    std::map<std::string, std::optional<std::string>> env(const ArtefactRepository& repository,
                                                          const std::string& log) const;

private:
    test::TempDir dir_;
};

}  // namespace tovik::e2e
