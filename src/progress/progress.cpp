#include "progress/progress.h"

#include "progress/bars.h"
#include "progress/json_lines.h"

namespace tovik::progress {

std::unique_ptr<ProgressReporter> make_reporter(bool machine_readable) {
    if (machine_readable) return std::make_unique<JsonLinesReporter>();
    return std::make_unique<BarsReporter>();
}

}  // namespace tovik::progress
