#include "license/license.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// The stored notices keep their fixed layout: one element per licence file,
// five members in order, sorted by name.
TEST(Notices, LayoutIsFixed) {
    const std::string text(tovik::license::notices_text);
    ASSERT_TRUE(text.starts_with("[\n    {\n        \"name\": "));
    ASSERT_TRUE(text.ends_with("\n    }\n]"));
    auto notices = nlohmann::ordered_json::parse(text);
    ASSERT_TRUE(notices.is_array());
    ASSERT_FALSE(notices.empty());
    const std::vector<std::string> keys = {"name", "version", "url", "license", "licenseUrl"};
    std::string previous;
    for (const auto& element : notices) {
        std::vector<std::string> seen;
        for (const auto& [key, value] : element.items()) {
            seen.push_back(key);
            EXPECT_TRUE(value.is_string());
        }
        EXPECT_EQ(seen, keys);
        const auto url = element["url"].get<std::string>();
        EXPECT_TRUE(element["licenseUrl"].get<std::string>().starts_with(url + "/blob/HEAD/"));
        const auto name = element["name"].get<std::string>();
        EXPECT_LE(previous, name);
        previous = name;
    }
    // Written exactly as the layout says: re-rendering gives the same bytes.
    std::string rendered = "[\n";
    for (size_t i = 0; i < notices.size(); ++i) {
        rendered += "    {\n";
        size_t k = 0;
        for (const auto& [key, value] : notices[i].items())
            rendered += "        \"" + key + "\": " + value.dump() + (++k < keys.size() ? ",\n" : "\n");
        rendered += i + 1 < notices.size() ? "    },\n" : "    }\n";
    }
    rendered += "]";
    EXPECT_EQ(rendered, text);
}

}  // namespace
