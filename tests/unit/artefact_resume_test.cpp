// The rules that decide whether a cut-off download may be continued.
#include <gtest/gtest.h>

#include "artefact/resume.h"

namespace tovik::artefact {
namespace {

TEST(ContentRange, OnlyAWholeByteRangeIsTaken) {
    struct Case {
        std::string value;
        bool valid;
        // The range is inclusive at both ends and last must stay below total. Rows with valid
        // false carry zeros that are not compared, because the loop moves on before it reaches
        // them.
        std::uint64_t first, last, total;
    };
    // An accepted value needs first <= last < total. "bytes 0-0/1" is the smallest case, one byte
    // out of one, while "bytes 100-1000/1000" fails because the highest position in 1000 bytes is
    // 999. A sign, a trailing space or another unit also refuses the whole value.
    const std::vector<Case> cases = {
        {"bytes 100-999/1000", true, 100, 999, 1000},
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 5-9/10", true, 5, 9, 10},
        {"bytes 100-999/*", false, 0, 0, 0},      // unknown total
        {"bytes */1000", false, 0, 0, 0},         // unsatisfied range
        {"bytes 100-1000/1000", false, 0, 0, 0},  // past the end
        {"bytes 9-5/10", false, 0, 0, 0},
        {"bytes -5/10", false, 0, 0, 0},
        {"bytes 1-2/3 ", false, 0, 0, 0},
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes +1-2/3", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto range = parse_content_range(c.value);
        // A mismatch ends the test here, so the skip below is reached only by rows that were meant
        // to be refused.
        ASSERT_EQ(range.has_value(), c.valid) << c.value;
        if (!range) continue;
        EXPECT_EQ(range->first, c.first) << c.value;
        EXPECT_EQ(range->last, c.last) << c.value;
        EXPECT_EQ(range->total, c.total) << c.value;
    }
}

TEST(ContentLength, OnlyAPlainDecimalNumber) {
    EXPECT_EQ(parse_content_length("0"), 0u);
    EXPECT_EQ(parse_content_length("1048576"), 1048576u);
    // This is 2^64 - 1, the largest std::uint64_t. One more, the second entry in the list below,
    // must be refused and not wrap round to 0.
    EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "1,1", "0x10", "1e3"})
        EXPECT_FALSE(parse_content_length(bad)) << bad;
}

TEST(RangeValidator, AStrongEntityTagElseTheModificationDate) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        // Empty when the headers offer nothing that a later range request could be bound to.
        std::optional<Validator> validator;
    };
    const std::string date = "Thu, 01 Jan 2026 10:00:00 GMT";
    // The expected name is spelled "ETag" even where the header came as "etag", and the value
    // keeps its quotes.
    const std::vector<Case> cases = {
        {{{"ETag", "\"abc\""}, {"Last-Modified", date}}, Validator{"ETag", "\"abc\""}},
        {{{"etag", "\"abc\""}}, Validator{"ETag", "\"abc\""}},
        {{{"ETag", "W/\"abc\""}, {"Last-Modified", date}},
         Validator{"Last-Modified", date}},  // a weak tag cannot bind a range
        {{{"ETag", "W/\"abc\""}}, std::nullopt},
        {{{"Last-Modified", date}}, Validator{"Last-Modified", date}},
        {{{"Content-Length", "10"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Response response;
        response.headers = c.headers;
        // The label calls front(), so every row needs at least one header.
        EXPECT_EQ(range_validator(response), c.validator) << c.headers.front().first;
    }
}

// A 206 continues the archive only with the very validator its request was
// bound to: a cache that ignores If-Range but honours Range must not splice.
TEST(RangeValidator, A206MustCarryExactlyTheBoundValidator) {
    const Validator tag{"ETag", "\"abc\""};
    const Validator date{"Last-Modified", "Thu, 01 Jan 2026 10:00:00 GMT"};
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Validator bound;
        Headers headers;
        bool accepted;
    };
    // Only the header named by the bound validator decides: a tag ignores a differing date, and a
    // date ignores an added tag. Repeated headers must all match, so "abc" followed by "new" is
    // refused.
    const Case cases[] = {
        {"the same tag", tag, {{"ETag", "\"abc\""}, {"Last-Modified", "another date"}}, true},
        {"the same tag, header name in any case", tag, {{"etag", "\"abc\""}}, true},
        {"no tag", tag, {{"Last-Modified", date.value}}, false},
        {"another tag", tag, {{"ETag", "\"abd\""}}, false},
        {"the weak form of the tag", tag, {{"ETag", "W/\"abc\""}}, false},
        {"the tag twice, once another", tag, {{"ETag", "\"abc\""}, {"ETag", "\"new\""}}, false},
        {"the same date", date, {{"Last-Modified", date.value}}, true},
        {"the same date and a tag", date, {{"Last-Modified", date.value}, {"ETag", "\"x\""}}, true},
        {"another date", date, {{"Last-Modified", "Fri, 02 Jan 2026 10:00:00 GMT"}}, false},
        {"no date", date, {{"ETag", "\"abc\""}}, false},
        {"nothing", date, {}, false},
    };
    for (const auto& c : cases) {
        http::Response response;
        response.headers = c.headers;
        // Labelled by c.name because the last row has no header to show.
        EXPECT_EQ(carries_validator(response, c.bound), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace tovik::artefact
