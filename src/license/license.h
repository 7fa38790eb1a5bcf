// The `license` command: the open-source notices of the executable.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovik::license {

// The stored notices text, a JSON array (resources/notices.json).
extern const std::string_view notices_text;

// Prints the heading, the notices and a line break in one write.
Status print_notices();

}  // namespace tovik::license
