// The one rule for version texts, whoever gives them (the command line, the
// release service): they name cache directories and go into URLs as they
// are, so only plain names pass.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovik::settings {

// Longest version text accepted.
inline constexpr std::size_t version_name_limit = 128;

// A version is a plain name: ASCII letters, digits, ".", "-", "_" and "+",
// 1 to 128 characters, not "." or "..", not a name Windows reserves for a
// device. Anything else is refused with "Invalid version TEXT: WHY".
[[nodiscard]] Status check_version_text(std::string_view version);

}  // namespace tovik::settings
