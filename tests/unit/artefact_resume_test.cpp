// The rules that decide whether a cut-off download may be continued.
#include <gtest/gtest.h>

#include "artefact/resume.h"

namespace tovik::artefact {
namespace {

TEST(ContentRange, OnlyAWholeByteRangeIsTaken) {
    struct Case {
        std::string value;
        bool valid;
        std::uint64_t first, last, total;
    };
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
        ASSERT_EQ(range.has_value(), c.valid) << c.value;
        if (!range) continue;
        EXPECT_EQ(range->first, c.first) << c.value;
        EXPECT_EQ(range->last, c.last) << c.value;
        EXPECT_EQ(range->total, c.total) << c.value;
    }
}

TEST(RangeValidator, AStrongEntityTagElseTheModificationDate) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> validator;
    };
    const std::string date = "Thu, 01 Jan 2026 10:00:00 GMT";
    const std::vector<Case> cases = {
        {{{"ETag", "\"abc\""}, {"Last-Modified", date}}, "\"abc\""},
        {{{"etag", "\"abc\""}}, "\"abc\""},
        {{{"ETag", "W/\"abc\""}, {"Last-Modified", date}}, date},  // a weak tag cannot bind a range
        {{{"ETag", "W/\"abc\""}}, std::nullopt},
        {{{"Last-Modified", date}}, date},
        {{{"Content-Length", "10"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Response response;
        response.headers = c.headers;
        EXPECT_EQ(range_validator(response), c.validator) << c.headers.front().first;
    }
}

}  // namespace
}  // namespace tovik::artefact
