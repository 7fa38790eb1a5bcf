#include "progress/progress.h"

#include "platform/console.h"
#include "progress/bar_render.h"
#include "progress/bars.h"
#include "progress/json_lines.h"

namespace tovik::progress {

std::unique_ptr<WaitNotice> ProgressReporter::announce_wait(std::string_view,
                                                            const std::string& notice) const {
    // A failed write of a notice changes nothing about the download.
    (void)platform::write_stderr(notice + "\n");
    return std::make_unique<WaitNotice>();
}

std::unique_ptr<ProgressReporter> make_reporter(bool machine_readable,
                                                std::span<const std::string_view> names) {
    if (machine_readable) return std::make_unique<JsonLinesReporter>();
    return std::make_unique<BarsReporter>(prefix_width(names));
}

}  // namespace tovik::progress
