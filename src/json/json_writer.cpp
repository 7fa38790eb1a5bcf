#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "json/json_string.h"

namespace tovik {

std::string number_text(double value) {
    // The shortest digits that read back to the value, and their exponent:
    // value = d.ddd x 10^exponent.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const bool negative = text.front() == '-';
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const std::string sign = negative ? "-" : "";
    const auto count = static_cast<int>(digits.size());

    // Integral values keep a fraction of zero at every magnitude.
    if (exponent >= count - 1) return sign + digits + std::string(exponent - (count - 1), '0') + ".0";
    std::string fixed;
    if (exponent >= 0)
        fixed = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    else
        fixed = "0." + std::string(-exponent - 1, '0') + digits;
    std::string scientific = digits.substr(0, 1);
    if (count > 1) scientific += "." + digits.substr(1);
    scientific += "e" + std::to_string(exponent);
    return sign + (scientific.size() < fixed.size() ? scientific : fixed);
}

namespace {

void write_compact(const nlohmann::json& value, std::string& out) {
    using nlohmann::json;
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += json_string(key);
                out += ':';
                write_compact(member, out);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write_compact(item, out);
            }
            out += ']';
            break;
        }
        case json::value_t::string:
            out += json_string(value.get_ref<const std::string&>());
            break;
        case json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) throw std::domain_error("number out of range");
            out += number_text(value.get<double>());
            break;
        default:
            out += value.dump(-1, ' ', false, json::error_handler_t::strict);
    }
}

}  // namespace

Result<std::string> compact_json(const nlohmann::json& value) {
    try {
        std::string out;
        write_compact(value, out);
        return out;
    } catch (const std::exception& e) {
        return ChainedError(std::string("Failed to write JSON: ") + e.what());
    }
}

}  // namespace tovik
