// Reading JSON documents from the dock and from requests, and writing
// them back in the compact sorted form the dock receives.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/error.h"

namespace tovik::dock {

inline constexpr int max_json_nesting = 128;

// One JSON value followed by nothing but white space, nested at most 128
// arrays and objects deep. A leading byte-order mark is not skipped, and a
// number outside the binary64 range is refused rather than turned into
// null. The error is "Failed to read JSON: " + the reason.
Result<nlohmann::json> parse_json_text(std::string_view text);

// Every non-finite number is refused; used on documents parsed elsewhere.
Status check_numbers(const nlohmann::json& value);

// No white space, members in byte order of their keys (the last of a
// duplicated key kept by the parse), integers in decimal, other numbers in
// their shortest round-trip form with ".0" when integral.
Result<std::string> compact_json(const nlohmann::json& value);

// A finite binary64 value as compact_json writes it: integral values in
// full decimal with ".0" (1e16 is 10000000000000000.0), others with the
// shortest digits that read back, in plain or exponent notation, whichever
// is shorter (0.1, 1.5e-7; no "+" or leading zeros in an exponent).
std::string number_text(double value);

}  // namespace tovik::dock
