/*
 * Checks the two ends of an open request that need no running instance: the JSON text built from a
 * URL and a secret, and the refusal of a port that TCP cannot have.
 */
#include "open/open_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovik::open {
namespace {

TEST(OpenRequest, MessageIsCompactValidJsonInMemberOrder) {
    const std::string url = "tovik://open?args_count=0&pwd=%2Ftmp";
    std::string secret;
    // Bytes 1 to 127 include the quote, the backslash and the control characters, which JSON
    // requires to be escaped; the three bytes added next form one character outside ASCII.
    for (int b = 1; b < 0x80; ++b) secret += static_cast<char>(b);
    secret += "\xE2\x82\xAC";

    const std::string message = open_message(url, secret);
    EXPECT_TRUE(message.starts_with("{\"url\":\"tovik://open?args_count=0&pwd=%2Ftmp\",\"secret\":\""));
    EXPECT_TRUE(message.ends_with("\"}"));
    auto parsed = nlohmann::json::parse(message);
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["url"], url);
    EXPECT_EQ(parsed["secret"], secret);
}

TEST(OpenRequest, PortOutsideTheTcpRangeFailsWithoutConnecting) {
    for (int port : {-1, 65536, 2147483647}) {
        auto sent = send_open_request(1, port, "s", "tovik://open?args_count=0&pwd=");
        ASSERT_FALSE(sent.ok());
        EXPECT_NE(sent.error().message().find(std::to_string(port)), std::string::npos);
    }
}

}  // namespace
}  // namespace tovik::open
