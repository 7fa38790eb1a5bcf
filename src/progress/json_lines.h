// Progress as JSON lines on standard output, for programs that read the
// launcher's output.
#pragma once

#include <string>
#include <string_view>

#include "progress/progress.h"

namespace tovik::progress {

class JsonLinesReporter final : public ProgressReporter {
public:
    std::unique_ptr<TrackedStream> track_download(std::unique_ptr<ByteStream> stream,
                                                  std::optional<std::uint64_t> total,
                                                  std::string_view name) const override;
    std::unique_ptr<ProgressReporter> clone_reporter() const override;
};

// The lines, exactly as written (each ends in one line feed).
std::string started_line(std::string_view name, std::optional<std::uint64_t> total);
std::string progress_line(std::string_view name, std::uint64_t downloaded);
std::string finished_line(std::string_view name);

}  // namespace tovik::progress
