#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "json/json_reader.h"

using namespace tovik;

namespace {

std::string compact(std::string_view text) {
    auto value = read_json(text);
    if (!value) return "error: " + value.error().message();
    auto out = compact_json(*value);
    return out ? *out : "error: " + out.error().message();
}

// The same form from the standard library's shortest round-trip digits.
std::string reference_number_text(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    const auto count = static_cast<int>(digits.size());
    const std::string sign = negative ? "-" : "";
    if (exponent >= count - 1) return sign + digits + std::string(exponent - (count - 1), '0') + ".0";
    const std::string fixed = exponent >= 0
                                  ? digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1)
                                  : "0." + std::string(-exponent - 1, '0') + digits;
    std::string scientific = digits.substr(0, 1);
    if (count > 1) scientific += "." + digits.substr(1);
    scientific += "e" + std::to_string(exponent);
    return sign + (scientific.size() < fixed.size() ? scientific : fixed);
}

}  // namespace

TEST(CompactJson, WritesSortedMembersWithoutWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"( { "shipId" : "s", "b" : 1, "a" : {"z": [1, 2], "y": null} } )",
         R"({"a":{"y":null,"z":[1,2]},"b":1,"shipId":"s"})"},
        {R"({"k":1,"k":2})", R"({"k":2})"},                                        // the last duplicate wins
        {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},  // byte order
        // Escapes: quote and backslash, the short control escapes, \u00xx
        // for the rest, and everything else (solidus, non-ASCII) as is.
        {R"(["a\"b\\c", "\b\t\n\f\r", "\u0001\u001f", "\/", "\u00e9\ud83d\ude00"])",
         "[\"a\\\"b\\\\c\",\"\\b\\t\\n\\f\\r\",\"\\u0001\\u001f\",\"/\",\"\xc3\xa9\xf0\x9f\x98\x80\"]"},
        // Integers stay integers; other numbers are binary64 in shortest
        // round-trip form, integral ones keeping ".0".
        {"[7, -1, 0, 18446744073709551615, -9223372036854775808]",
         "[7,-1,0,18446744073709551615,-9223372036854775808]"},
        {"[1e2, 1.0, 0.1, -2.5, 5e-324, 0.30000000000000004, -0.0]",
         "[100.0,1.0,0.1,-2.5,5e-324,0.30000000000000004,-0.0]"},
        // At every magnitude: integral values in full with ".0", small ones
        // in the shorter notation without padding in the exponent.
        {"[1e15, 1e16, 123456789012345678, 1e-7, 1.5e-7, 0.0001, 0.00015, 0.001234, 123.456e-10]",
         "[1000000000000000.0,10000000000000000.0,123456789012345678,1e-7,1.5e-7,1e-4,1.5e-4,0.001234,"
         "1.23456e-8]"},
        {"[1.7976931348623157e308, -1e300]",
         "[17976931348623157" + std::string(292, '0') + ".0,-1" + std::string(300, '0') + ".0]"},
        // Integers beyond 64 bits are numbers like any other.
        {"[18446744073709551616, -9223372036854775809]", "[18446744073709552000.0,-9223372036854776000.0]"},
        {"[true,false,null,\"\",{},[]]", "[true,false,null,\"\",{},[]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}

TEST(CompactJson, NumbersHaveTheShortestDigitsThatReadBackAtEveryMagnitude) {
    // Every power of two (where the gap above is twice the gap below), its
    // neighbours, and random bit patterns of every exponent.
    std::vector<double> values;
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 3 * p, 10 * p});
    }
    std::mt19937_64 random(20261217);
    while (values.size() < 200000) {
        const double v = std::bit_cast<double>(random());
        if (std::isfinite(v)) values.push_back(v);
    }
    int mismatches = 0;
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        const std::string expected = reference_number_text(v);
        if (number_text(v) != expected && ++mismatches <= 5)
            ADD_FAILURE() << std::hexfloat << v << ": " << number_text(v) << " instead of " << expected;
    }
    EXPECT_EQ(mismatches, 0);
}
