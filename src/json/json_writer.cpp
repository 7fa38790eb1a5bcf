#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "json/json_string.h"

namespace tovik {

namespace {

// The digits of a "d.ddde±x" text (printf's %e form), and its exponent.
void split_scientific(std::string_view text, std::string& digits, int& exponent) {
    const std::size_t e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    const std::string_view exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
}

#ifdef _WIN32

// The shortest digits that read back to the positive finite `value`, the
// closest to it where several of that length do, and their exponent:
// value = d.ddd x 10^exponent. The C runtime of Windows reads decimals
// inexactly, so the standard library's conversion is used (linked in
// statically with the rest of the program).
void shortest_digits(double value, std::string& digits, int& exponent) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    split_scientific(std::string_view(text, static_cast<std::size_t>(written.ptr - text)), digits, exponent);
}

#else

// Whether the text reads back as `value`. The program never changes the
// numeric locale, so "." is the decimal point for both directions.
bool reads_back(const char* text, double value) { return std::strtod(text, nullptr) == value; }

// The shortest digits that read back to the positive finite `value`, the
// closest to it where several of that length do, and their exponent:
// value = d.ddd x 10^exponent. The C library's conversions are exact here,
// and with them the launcher needs no maths library at start-up (the
// standard library's conversion would). Each length is tried with the
// correctly rounded digits; where the value is a power of two, the gap to
// the next number above is twice the gap below, so the digits one unit
// above may read back where the nearest do not.
void shortest_digits(double value, std::string& digits, int& exponent) {
    char text[40];
    for (int precision = 0;; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, value);
        split_scientific(text, digits, exponent);
        if (precision >= 16 || reads_back(text, value)) return;
        std::string above = digits;
        int at = static_cast<int>(above.size()) - 1;
        while (at >= 0 && above[static_cast<std::size_t>(at)] == '9')
            above[static_cast<std::size_t>(at--)] = '0';
        int above_exponent = exponent;
        if (at < 0) {
            above = "1" + above.substr(0, above.size() - 1);
            ++above_exponent;
        } else {
            ++above[static_cast<std::size_t>(at)];
        }
        std::string candidate =
            above.substr(0, 1) + "." + above.substr(1) + "e" + std::to_string(above_exponent);
        if (reads_back(candidate.c_str(), value)) {
            digits = above;
            exponent = above_exponent;
            return;
        }
    }
}

#endif

}  // namespace

std::string number_text(double value) {
    const bool negative = std::signbit(value);
    std::string digits;
    int exponent = 0;
    shortest_digits(negative ? -value : value, digits, exponent);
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
