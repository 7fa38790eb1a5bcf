#include "progress/json_lines.h"

#include <chrono>
#include <optional>

#include "json/json_string.h"
#include "platform/console.h"

namespace tovik::progress {
namespace {

using Clock = std::chrono::steady_clock;

class JsonTrackedStream final : public TrackedStream {
public:
    JsonTrackedStream(std::unique_ptr<ByteStream> inner, std::optional<std::uint64_t> total,
                      std::string_view name)
        : inner_(std::move(inner)), name_(name), last_report_(Clock::now()) {
        write(started_line(name_, total));
    }

    // A program reading the lines sees an artefact finish once, and only
    // when it is complete.
    ~JsonTrackedStream() override {
        if (complete_) write(finished_line(name_));
        inner_.reset();
    }

    // The count goes back, and says so at once.
    void restart() override {
        downloaded_ = 0;
        last_report_ = Clock::now();
        write(progress_line(name_, downloaded_));
    }

    void complete() override { complete_ = true; }

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        auto got = inner_->read(buffer, size);
        if (!got) return got;
        downloaded_ += *got;
        auto now = Clock::now();
        if (now - last_report_ > std::chrono::seconds(1)) {
            last_report_ = now;
            write(progress_line(name_, downloaded_));
        }
        // A reader of our output that went away cannot follow the download
        // any more; failing it leaves the artefact marked incomplete. The
        // command then stopped for its output, whether the device failed or
        // the reader went away, and says so on standard error.
        if (write_error_)
            return ChainedError(write_error_->message(), ErrorKind::output_failed)
                .with_context("Unable to write download progress to standard output");
        return got;
    }

private:
    void write(const std::string& line) {
        if (write_error_) return;
        if (auto written = platform::write_stdout(line); !written) write_error_ = written.error();
    }

    std::unique_ptr<ByteStream> inner_;
    std::string name_;
    std::uint64_t downloaded_ = 0;
    Clock::time_point last_report_;
    bool complete_ = false;
    std::optional<ChainedError> write_error_;
};

}  // namespace

std::string started_line(std::string_view name, std::optional<std::uint64_t> total) {
    std::string line = "{\"type\": \"download_started\", \"artifact\": " + json_string(name);
    if (total) line += ", \"size\": " + std::to_string(*total);
    return line + "}\n";
}

std::string progress_line(std::string_view name, std::uint64_t downloaded) {
    return "{\"type\": \"download_progress\", \"artifact\": " + json_string(name) +
           ", \"downloaded\": " + std::to_string(downloaded) + "}\n";
}

std::string finished_line(std::string_view name) {
    return "{\"type\": \"download_finished\", \"artifact\": " + json_string(name) + "}\n";
}

std::unique_ptr<TrackedStream> JsonLinesReporter::track_download(std::unique_ptr<ByteStream> stream,
                                                                 std::optional<std::uint64_t> total,
                                                                 std::string_view name) const {
    return std::make_unique<JsonTrackedStream>(std::move(stream), total, name);
}

std::unique_ptr<ProgressReporter> JsonLinesReporter::clone_reporter() const {
    return std::make_unique<JsonLinesReporter>();
}

}  // namespace tovik::progress
