// Writing JSON documents back in the compact sorted form the dock receives
// (they are read by json/json_reader.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik {

// No white space, members in byte order of their keys (the last of a
// duplicated key kept by the parse), integers in decimal, other numbers in
// their shortest round-trip form with ".0" when integral.
Result<std::string> compact_json(const nlohmann::json& value);

// A finite binary64 value as compact_json writes it: integral values in
// full decimal with ".0" (1e16 is 10000000000000000.0), others with the
// shortest digits that read back, in plain or exponent notation, whichever
// is shorter (0.1, 1.5e-7; no "+" or leading zeros in an exponent).
std::string number_text(double value);

}  // namespace tovik
