#include "progress/progress.h"

#include <chrono>

#include "platform/console.h"
#include "progress/bar_render.h"
#include "progress/bars.h"
#include "progress/json_lines.h"

namespace tovik::progress {

namespace {

// A notice as lines on standard error: one when the wait begins, and one
// now and then while it goes on, not one a second.
class LineWaitNotice final : public WaitNotice {
public:
    LineWaitNotice(std::string_view name, const std::string& notice) : name_(name) { write(notice); }
    void update(const std::string& notice) override {
        if (std::chrono::steady_clock::now() - written_ >= std::chrono::seconds(10)) write(notice);
    }

private:
    void write(const std::string& notice) {
        // Several downloads may wait at once: each line names its own.
        // A failed write of a notice changes nothing about the download.
        (void)platform::write_stderr(name_ + ": " + notice + "\n");
        written_ = std::chrono::steady_clock::now();
    }

    std::string name_;
    std::chrono::steady_clock::time_point written_;
};

}  // namespace

std::unique_ptr<WaitNotice> ProgressReporter::announce_wait(std::string_view name,
                                                            const std::string& notice) const {
    return std::make_unique<LineWaitNotice>(name, notice);
}

std::unique_ptr<ProgressReporter> make_reporter(bool machine_readable,
                                                std::span<const std::string_view> names) {
    if (machine_readable) return std::make_unique<JsonLinesReporter>();
    return std::make_unique<BarsReporter>(prefix_width(names));
}

}  // namespace tovik::progress
