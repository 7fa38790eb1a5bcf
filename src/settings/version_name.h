// The one rule for version texts, whoever gives them (the command line, the
// release service): they name cache directories and go into URLs as they
// are, so only plain names pass.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::settings {

// Longest version text accepted.
inline constexpr std::size_t version_name_limit = 128;

// A version text that passed the rule, checked once where it entered. The
// steps that name directories and URLs after it take only this type, so
// none of them can be handed an unchecked text or needs to check again.
class VersionName {
public:
    // A version is a plain name: ASCII letters, digits, ".", "-", "_" and
    // "+", 1 to 128 characters, not "." or "..", not a name Windows reserves
    // for a device. Anything else is refused with "Invalid version TEXT: WHY".
    [[nodiscard]] static Result<VersionName> parse(std::string_view text);

    const std::string& text() const { return text_; }

    friend bool operator==(const VersionName&, const VersionName&) = default;

private:
    explicit VersionName(std::string_view text) : text_(text) {}

    std::string text_;
};

}  // namespace tovik::settings
