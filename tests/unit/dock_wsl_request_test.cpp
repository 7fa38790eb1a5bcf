/*
 * Covers the pieces that build a launch request for a dock inside WSL: telling a WSL directory and
 * its distribution from the path, making IDs, and nesting the supervisor's parameters as JSON text
 * inside JSON text. It also checks how a ship ID is encoded as one segment of a URL path.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "dock/dock.h"
#include "dock/requests.h"
#include "dock/wsl_request.h"
#include "json/json_reader.h"

using namespace tovik::dock;

TEST(WslDirectory, RecognisesOnlyTheExactPrefixAndTakesTheNextComponent) {
    struct Case {
        std::string working_dir;
        bool wsl;
        std::string distribution;
    };
    // The prefix includes its closing backslash and is matched with its case. The distribution
    // runs up to the next backslash and may be empty, as when a second backslash follows at once.
    const Case cases[] = {
        {R"(\\wsl$\Ubuntu\home\u\project)", true, "Ubuntu"},
        {R"(\\wsl$\Ubuntu)", true, "Ubuntu"},
        {R"(\\wsl$\)", true, ""},
        {R"(\\wsl$\\x)", true, ""},
        {R"(\\WSL$\Ubuntu)", false, ""},
        {R"(\\wsl.localhost\Ubuntu\home)", false, ""},
        {R"(\\wsl$)", false, ""},
        {R"(C:\work)", false, ""},
        {R"(/home/u/\\wsl$\x)", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_wsl_directory(c.working_dir), c.wsl) << c.working_dir;
        // The distribution is asked for only after the prefix matched; the table's empty name in
        // the other rows is just filler.
        if (c.wsl) {
            EXPECT_EQ(wsl_distribution(c.working_dir), c.distribution) << c.working_dir;
        }
    }
}

TEST(WslLaunchRequest, UuidsAreFreshVersion4Texts) {
    // The fixed 4 marks the version, and the first digit of the fourth group is 8, 9, a or b
    // because its top two bits are the variant.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = new_uuid_v4();
        ASSERT_TRUE(id.ok());
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so 64 entries mean that no ID was repeated.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(WslLaunchRequest, NestsTheSupervisorParamsTwiceInsideStrings) {
    // The keys are given out of order on purpose: the descriptor comes out sorted, with 1.0 still
    // written as 1.0, while the outer keys keep a fixed order.
    auto descriptor = tovik::read_json(R"({"b":{"y":1,"x":2},"a":[1.0]})");
    ASSERT_TRUE(descriptor.ok());
    auto text = wsl_launch_request(*descriptor, "Ub\"untu\\", "ship-1", "ws-2");
    ASSERT_TRUE(text.ok());
    // Each level of nesting escapes the text again. The quote in the distribution name gets 1
    // backslash, then 3, then 7; the backslash becomes 2, then 4, then 8.
    EXPECT_EQ(*text, R"({"descriptor":{"a":[1.0],"b":{"x":2,"y":1}},"shipType":"SUPERVISOR","shipParams":)"
                     R"("{\"supervisorBundle\":\"tovik.wsl\",\"supervisorKey\":\"tovik.wsl.supervisor\",)"
                     R"(\"supervisorParams\":\"{\\\"wslId\\\":{\\\"id\\\":\\\"Ub\\\\\\\"untu\\\\\\\\\\\"},)"
                     R"(\\\"workspaceId\\\":\\\"ws-2\\\"}\"}","shipId":"ship-1"})");

    // Read back level by level, the distribution arrives unchanged.
    auto outer = tovik::read_json(*text);
    ASSERT_TRUE(outer.ok());
    auto ship_params = tovik::read_json((*outer)["shipParams"].get<std::string>());
    ASSERT_TRUE(ship_params.ok());
    auto supervisor = tovik::read_json((*ship_params)["supervisorParams"].get<std::string>());
    ASSERT_TRUE(supervisor.ok());
    EXPECT_EQ((*supervisor)["wslId"]["id"], "Ub\"untu\\");
    EXPECT_EQ((*supervisor)["workspaceId"], "ws-2");
}

TEST(PercentEncode, ShipIdSegmentsCannotBeDotSegments) {
    // The HTTP client would resolve /ships/../shutdown to /shutdown.
    EXPECT_EQ(ship_path_segment("."), "%2E");
    // Only "." and ".." have a special meaning as whole segments, so their dots are encoded while
    // "..." stays. In "a b/.." the encoded slash keeps the dots from forming a segment.
    EXPECT_EQ(ship_path_segment(".."), "%2E%2E");
    EXPECT_EQ(ship_path_segment("..."), "...");
    EXPECT_EQ(ship_path_segment("a b/.."), "a%20b%2F..");
}
