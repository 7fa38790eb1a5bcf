#include "license/license.h"

#include <string>

#include "platform/platform.h"

namespace tovik::license {

Status print_notices() {
    std::string text = "Powered by open-source software:\n";
    text += notices_text;
    text += "\n";
    if (!platform::write_stdout(text)) return ChainedError("failed to write the notices to standard output");
    return success();
}

}  // namespace tovik::license
