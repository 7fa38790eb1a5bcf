// Download progress: terminal bars on standard error, or JSON lines on
// standard output for programs that read the launcher's output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_stream.h"

namespace tovik::progress {

// A byte stream that counts what passes through it and reports the end of
// the download when it is destroyed.
class TrackedStream : public ByteStream {
public:
    // The download starts again from its first byte (the repository sent
    // the whole archive in answer to a range request): the count goes back.
    virtual void restart() {}
    // The artefact is complete; only then does its end count as finished
    // for a program that reads the progress.
    virtual void complete() {}
};

// A wait announced by a reporter; it is over when this is released.
class WaitNotice {
public:
    virtual ~WaitNotice() = default;
    // The wait goes on, now described by `notice`.
    virtual void update(const std::string& notice) { (void)notice; }
};

class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    // Announces the download of what `name` names and wraps its body.
    virtual std::unique_ptr<TrackedStream> track_download(std::unique_ptr<ByteStream> stream,
                                                          std::optional<std::uint64_t> total,
                                                          std::string_view name) const = 0;
    // A new reporter of the same kind reporting to the same place.
    virtual std::unique_ptr<ProgressReporter> clone_reporter() const = 0;
    // Says on standard error, before the download of `name` waits to try
    // again, why and for how long (`notice`, one line, after the name); the
    // wait lasts as long as the result. Standard output never gets it.
    virtual std::unique_ptr<WaitNotice> announce_wait(std::string_view name, const std::string& notice) const;
};

// JSON lines with --machine-readable-progress, bars otherwise. `names` are
// all the names a download may have: bars line up for the longest.
std::unique_ptr<ProgressReporter> make_reporter(bool machine_readable,
                                                std::span<const std::string_view> names);

}  // namespace tovik::progress
