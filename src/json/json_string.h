// Writing text as a JSON string, the one escaper of every JSON text the
// launcher writes (the open message, the dock requests).
#pragma once

#include <string>
#include <string_view>

namespace tovik {

// `text` as a JSON string literal: double quote and backslash escaped,
// \b \f \n \r \t, other control characters as \u00xx (lower-case hex),
// every other character as its UTF-8 bytes. Bytes that are not valid UTF-8
// are written as U+FFFD, so the result is always valid JSON.
std::string json_string(std::string_view text);

}  // namespace tovik
