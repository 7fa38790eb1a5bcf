// Progress as terminal bars on standard error, for people.
#pragma once

#include <memory>

#include "progress/progress.h"

namespace tovik::progress {

class BarDisplay;

class BarsReporter final : public ProgressReporter {
public:
    // A reporter with a new, empty display (drawn only when standard error
    // is a terminal) whose name column is `prefix_width` wide.
    explicit BarsReporter(int prefix_width);
    explicit BarsReporter(std::shared_ptr<BarDisplay> display) : display_(std::move(display)) {}

    std::unique_ptr<TrackedStream> track_download(std::unique_ptr<ByteStream> stream,
                                                  std::optional<std::uint64_t> total,
                                                  std::string_view name) const override;
    std::unique_ptr<ProgressReporter> clone_reporter() const override;
    // On a terminal the notice stands in the download's bar (a line of its
    // own before the download has one) while the wait lasts; elsewhere it
    // is a line on standard error.
    std::unique_ptr<WaitNotice> announce_wait(std::string_view name,
                                              const std::string& notice) const override;

private:
    std::shared_ptr<BarDisplay> display_;
};

}  // namespace tovik::progress
