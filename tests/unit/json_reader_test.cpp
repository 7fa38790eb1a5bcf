/*
 * Holds the two ways of reading JSON to the same rules: read_json, which builds a tree, and
 * read_json_events, which reports to a handler as it goes. Most texts go through both, using a
 * handler that accepts everything, so a refusal has to come from the shared reading. The tests
 * also fix the error wording, the nesting limit, and the hook that shows member names while a tree
 * is being built.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik {
namespace {

// nested(3) is "[[[]]]": valid JSON whose only possible fault is its depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Takes nothing apart: only the rules of the shared reading apply.
class Walk final : public JsonEvents {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Passes on the answer of enter(), so the base class can refuse a level; the callbacks for
    // plain values just accept.
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return close(); }

private:
    // Shared by objects and arrays, so that each level opened through enter() is given back
    // through leave(). Otherwise siblings, as in "[[],[]]", would add up as if they were nested.
    bool close() {
        leave();
        return true;
    }
};

// The tree and the event readers refuse and accept the same texts.
TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
    const std::string refused[] = {
        "",
        "{\"a\":1} {\"b\":2}",  // a second value
        "{\"a\":1} x",
        "\xEF\xBB\xBF{\"a\":1}",  // byte-order mark
        "{\"a\":\"\xff\"}",       // invalid UTF-8
        "[1e400]",                // outside binary64: not silently null
        "[-1e400]",
        "{'a':1}",
        nested(129),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        auto value = read_json(text);
        ASSERT_FALSE(value.ok());
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(value.error().message().rfind("Failed to read JSON: ", 0), 0u) << value.error().message();
        // A new handler for each text, since a refused one can stop with levels still open.
        Walk walk;
        Status walked = read_json_events(text, walk);
        ASSERT_FALSE(walked.ok());
        EXPECT_EQ(walked.error().message().rfind("Failed to read JSON: ", 0), 0u) << walked.error().message();
    }
    EXPECT_EQ(read_json(nested(129)).error().message(), "Failed to read JSON: recursion limit exceeded");
    // 128 levels are the deepest accepted, against 129 in the refused list. White space may
    // surround the value, and a bare string is a whole document.
    for (const std::string& text : {nested(128), std::string(" \t\r\n[1] \n"), std::string("\"text\"")}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_json(text).ok());
        Walk walk;
        EXPECT_TRUE(read_json_events(text, walk).ok());
    }
}

// A syntax error says what is wrong and where, in the user's words: no
// name of the library's exception classes.
TEST(JsonReader, SyntaxErrorsNameTheirLineAndColumn) {
    const std::string syntax = "Failed to read JSON: line ";
    const std::pair<std::string, std::string> cases[] = {
        {"{bad\n", syntax + "1, column 2: syntax error while parsing object key - invalid literal; " +
                       "last read: '{b'; expected string literal"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", syntax +
                                             "3, column 7: syntax error while parsing object separator - " +
                                             "unexpected number literal; expected ':'"},
        // Columns count characters, not bytes.
        {"[\"\u00e9\u00e9\", x]", syntax +
                                      "1, column 8: syntax error while parsing value - invalid literal; " +
                                      "last read: '\"\u00e9\u00e9\", x'"},
        {"", syntax + "1, column 1: syntax error while parsing value - unexpected end of input; " +
                 "expected '[', '{', or a literal"},
        {"\xEF\xBB\xBF{}", syntax + "1, column 1: a byte-order mark, where a value was expected"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto value = read_json(text);
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error().message(), message);
        Walk walk;
        Status walked = read_json_events(text, walk);
        ASSERT_FALSE(walked.ok());
        EXPECT_EQ(walked.error().message(), message);
    }
    // Beyond the binary64 range: no class names either.
    EXPECT_EQ(read_json("[1e400]").error().message(), "Failed to read JSON: number overflow parsing '1e400'");
    Walk walk;
    // The event reader adds a position that the tree reader leaves out. Column 6 is the last digit
    // of 1e400, as the range is judged once the whole number has been read.
    EXPECT_EQ(read_json_events("[1e400]", walk).error().message(),
              "Failed to read JSON: line 1, column 6: number overflow parsing '1e400'");
}

TEST(JsonReader, ShowsEveryMemberNameWithTheDepthOfItsObject) {
    std::vector<std::pair<int, std::string>> keys;
    // The hook sees both uses of "a" in the outer object, though the tree keeps one, so a caller
    // can notice duplicates.
    auto value = read_json(R"({"a":1,"b":{"a":2},"a":3,"c":[{"d":4}]})",
                           [&](int depth, const std::string& key) { keys.emplace_back(depth, key); });
    ASSERT_TRUE(value.ok());
    EXPECT_EQ((*value)["a"], 3);  // the tree keeps the last
    // Names come in text order. Arrays count towards the depth as well: "d" is at 3, inside the
    // outer object, the array and its own object.
    EXPECT_EQ(keys, (std::vector<std::pair<int, std::string>>{
                        {1, "a"}, {1, "b"}, {2, "a"}, {1, "a"}, {1, "c"}, {3, "d"}}));
}

}  // namespace
}  // namespace tovik
