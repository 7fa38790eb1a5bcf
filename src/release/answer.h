// The release data service's answer: for each product code, a list of
// releases; decoded strictly, since a malformed answer must not be half
// believed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::release {

struct Release {
    std::string date;
    std::string type;
    std::string version;
};

using Answer = std::map<std::string, std::vector<Release>>;

// The answer from the response body: one JSON object whose members are
// arrays of releases, each an object with the string members "date",
// "type" and "version" (others ignored; none missing or repeated) or an
// array of exactly those three strings; only white space after it; a
// product code given twice keeps its later list. Errors read
// "Failed to read JSON: " + detail.
Result<Answer> decode_answer(std::string_view text);

// The one release listed for `product_code`; `base_url` names the service
// in the error for a missing product code.
Result<Release> select_latest(const Answer& answer, const std::string& product_code,
                              const std::string& base_url);

}  // namespace tovik::release
