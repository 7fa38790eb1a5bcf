#include "progress/progress.h"

#include "progress/bar_render.h"
#include "progress/bars.h"
#include "progress/json_lines.h"

namespace tovik::progress {

std::unique_ptr<ProgressReporter> make_reporter(bool machine_readable,
                                                std::span<const std::string_view> names) {
    if (machine_readable) return std::make_unique<JsonLinesReporter>();
    return std::make_unique<BarsReporter>(prefix_width(names));
}

}  // namespace tovik::progress
