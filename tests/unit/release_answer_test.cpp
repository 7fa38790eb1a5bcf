/*
 * Checks how a release answer in JSON becomes one chosen release, and how the query for it is
 * written into a request URL. The body first goes through decode_answer, which rejects a wrong
 * shape as a whole; select_latest then picks the release of one product code from the decoded
 * lists. Failures of the two steps are kept apart: decoding errors share one prefix, while
 * selection errors name the product code. The query tests need no answer and compare URLs as text.
 */
#include <gtest/gtest.h>

#include "release/answer.h"
#include "release/query.h"

namespace tovik::release {
namespace {

TEST(ReleaseAnswer, ReadsObjectAndArrayFormsOfARelease) {
    struct Case {
        const char* body;
        const char* version;
    };
    // A release may be an object with named members or an array in the order date, type, version.
    // In an object the order is free and unknown members, nested ones too, are skipped: the inner
    // "version":5 does not replace "1.1".
    const Case cases[] = {
        {R"({"QRW":[{"date":"d","type":"release","version":"1.0.5"}]})", "1.0.5"},
        {R"({"QRW":[["d","release","2.0"]]})", "2.0"},
        {R"( {"QRW":[{"version":"1.1","extra":{"nested":[1,{"version":5}]},"type":"eap","date":"x"}]} )"
         "\n\t",
         "1.1"},
        {R"({"ABC":[["a","b","c"],{"date":"","type":"","version":"9"}],"QRW":[["d","t","3"]]})", "3"},
        // A product code given twice keeps its later list.
        {R"({"QRW":[],"QRW":[["d","t","4"]]})", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = decode_answer(c.body);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        auto release = select_latest(*answer, "QRW", "https://base");
        ASSERT_TRUE(release.ok()) << release.error().message();
        EXPECT_EQ(release->version, c.version);
    }
    auto full = decode_answer(R"({"QRW":[["2024-01-02","eap","1.2"]]})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->at("QRW").at(0).date, "2024-01-02");
    EXPECT_EQ(full->at("QRW").at(0).type, "eap");
}

TEST(ReleaseAnswer, RefusesAnswersOfAnotherShape) {
    // Each body fails in decoding, before a product is chosen. A bad entry under OTHER is
    // therefore enough to refuse an answer whose QRW list is well formed.
    const char* cases[] = {
        R"({"QRW":[{"date":"d","type":"t"}]})",                              // missing version
        R"({"QRW":[{"date":"d","type":"t","version":null}]})",               // null version
        R"({"QRW":[{"date":"d","type":"t","version":1}]})",                  // number version
        R"({"QRW":[{"date":"d","type":"t","version":"1","version":"2"}]})",  // repeated member
        R"({"QRW":[["d","t"]]})",                                            // short array
        R"({"QRW":[["d","t","v","w"]]})",                                    // long array
        R"({"QRW":[["d","t",3]]})",
        R"({"QRW":[{"date":"d","type":"t","version":"1"}]} x)",  // trailing text
        R"({"QRW":[{"date":"d","type":"t","version":"1"}]}{})",
        R"({"QRW":[{"date":"d","type":"t","version":"1"}]})"
        R"(,)",
        R"({"QRW":{"date":"d","type":"t","version":"1"}})",   // not a list
        R"({"OTHER":[{"date":"d"}],"QRW":[["d","t","1"]]})",  // malformed other product
        R"({"OTHER":7,"QRW":[["d","t","1"]]})",
        R"({"QRW":["1.0"]})",
        R"([])",
        R"("QRW")",
        R"({"QRW":[)",
        "",
        "{\"QRW\":[[\"d\",\"t\",\"\xff\"]]}",  // invalid UTF-8
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        auto answer = decode_answer(body);
        ASSERT_FALSE(answer.ok());
        // Only the prefix is fixed; the rest is the parser's own reason and differs from row to
        // row.
        EXPECT_EQ(answer.error().message().rfind("Failed to read JSON: ", 0), 0u) << answer.error().message();
    }
}

TEST(ReleaseAnswer, LimitsNesting) {
    // Puts depth empty arrays inside each other in an unknown member, so the limit has to hold for
    // skipped values too. With the three outer levels, 125 makes 128 and is accepted, while 126
    // makes 129 and is refused.
    auto nested = [](int depth) {
        return R"({"QRW":[{"date":"d","type":"t","version":"1","x":)" +
               std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') +
               "}]}";
    };
    // Three levels are the answer, its list and the release object.
    EXPECT_TRUE(decode_answer(nested(125)).ok());
    auto deep = decode_answer(nested(126));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "Failed to read JSON: recursion limit exceeded");
}

TEST(ReleaseSelection, WantsExactlyOneReleaseOfTheProduct) {
    // These bodies all decode well, and only the selection fails. A missing code and an empty list
    // are different errors, and two releases are refused instead of the first one being taken.
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "response from https://releases.example did not contain product code QRW"},
        {R"({"ABC":[["d","t","1"]]})",
         "response from https://releases.example did not contain product code QRW"},
        {R"({"QRW":[]})", "no latest release found for product code QRW"},
        {R"({"QRW":[["d","t","1"],["d","t","2"]]})", "got more than one latest release for product code QRW"},
    };
    for (const auto& [body, message] : cases) {
        auto answer = decode_answer(body);
        ASSERT_TRUE(answer.ok()) << body;
        auto release = select_latest(*answer, "QRW", "https://releases.example");
        ASSERT_FALSE(release.ok()) << body;
        EXPECT_EQ(release.error().message(), message);
    }
}

TEST(ReleaseQueryApply, WritesParametersInKeyOrder) {
    // A field with several values repeats its parameter, as build does. A field left unset, here
    // latest, writes nothing, and the space in "a b" becomes "+".
    ReleaseQuery query;
    query.build = {"241.1", "241.2"};
    query.field = {"date"};
    query.code = {"QRW"};
    query.release_type = {"a b"};
    query.major_version = {"2024.1"};
    http::Request request{"GET", "https://base/products/releases", {}};
    auto applied = query.apply(request);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->url,
              "https://base/products/releases?build=241.1&build=241.2&field=date&code=QRW&release.type=a+b"
              "&majorVersion=2024.1");
    EXPECT_EQ(request.url, "https://base/products/releases");  // the original is left alone

    auto latest = latest_release_query("QRW").apply(request);
    ASSERT_TRUE(latest.ok());
    const std::string& url = latest->url;
    // Only the start of the URL is fixed. The three release types are then looked for one by one,
    // so their order among themselves stays open.
    EXPECT_EQ(url.rfind("https://base/products/releases?latest=true&code=QRW&release.type=", 0), 0u) << url;
    for (const char* type : {"release.type=release", "release.type=eap", "release.type=preview"})
        EXPECT_NE(url.find(type), std::string::npos) << url;

    // The query still holds the two build values from above, so setting latest creates the
    // conflict. It is refused before any URL is made.
    query.latest = true;
    auto refused = query.apply(request);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "cannot specify `latest` and build filters in the same request");
}

}  // namespace
}  // namespace tovik::release
