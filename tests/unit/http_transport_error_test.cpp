#include <gtest/gtest.h>

#include <string>

#include "http/transport_error.h"

namespace tovik::http {
namespace {

// What each library result becomes, with what was seen of the exchange.
TEST(TransportError, KindSentAndHintFollowTheLibraryResultAndTheExchange) {
    struct Case {
        const char* name;
        TransportFacts facts;
        const char* kind;
        bool sent;
        bool hint;
    };
    auto facts = [](CURLcode code) {
        TransportFacts f;
        f.code = code;
        return f;
    };
    auto with = [](TransportFacts f, auto change) {
        change(f);
        return f;
    };
    const Case cases[] = {
        // A host that does not resolve: nobody was asked, so `dock stop` fails.
        {"unresolvable host", facts(CURLE_COULDNT_RESOLVE_HOST), "Dns Failed", false, false},
        {"malformed URL", facts(CURLE_URL_MALFORMAT), "Bad URL", false, false},
        {"scheme before sending", facts(CURLE_UNSUPPORTED_PROTOCOL), "Unknown Scheme", false, false},
        {"unreadable status line",
         with(facts(CURLE_UNSUPPORTED_PROTOCOL), [](auto& f) { f.exchanging = true; }), "Bad Status", true,
         false},
        {"redirect to another scheme",
         with(facts(CURLE_UNSUPPORTED_PROTOCOL), [](auto& f) { f.exchanging = f.location_seen = true; }),
         "Unknown Scheme", true, false},
        {"refused connection", facts(CURLE_COULDNT_CONNECT), "Connection Failed", true, false},
        {"refused proxy", with(facts(CURLE_COULDNT_CONNECT), [](auto& f) { f.proxied = true; }),
         "Proxy failed to connect", true, false},
        {"unresolvable proxy", with(facts(CURLE_COULDNT_RESOLVE_PROXY), [](auto& f) { f.proxied = true; }),
         "Proxy failed to connect", true, false},
        {"proxy wants credentials",
         with(facts(CURLE_RECV_ERROR), [](auto& f) { f.proxied = true, f.connect_code = 407; }),
         "Provided proxy credentials are incorrect", true, false},
        {"proxy refuses with 401",
         with(facts(CURLE_RECV_ERROR), [](auto& f) { f.proxied = true, f.connect_code = 401; }),
         "Provided proxy credentials are incorrect", true, false},
        {"proxy refuses the tunnel",
         with(facts(CURLE_RECV_ERROR), [](auto& f) { f.proxied = true, f.connect_code = 503; }),
         "Proxy failed to connect", true, false},
        {"connect time-out", facts(CURLE_OPERATION_TIMEDOUT), "Connection Failed", true, false},
        {"handshake failure", facts(CURLE_SSL_CONNECT_ERROR), "Connection Failed", true, false},
        {"unknown authority",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 20; }),
         "Connection Failed", true, true},
        {"self-signed certificate in the chain",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 19; }),
         "Connection Failed", true, true},
        {"self-signed server certificate",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 18; }),
         "Connection Failed", true, true},
        {"expired certificate",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 10; }),
         "Connection Failed", true, false},
        {"name mismatch", facts(CURLE_PEER_FAILED_VERIFICATION), "Connection Failed", true, false},
        {"too many redirects", facts(CURLE_TOO_MANY_REDIRECTS), "Too Many Redirects", true, false},
        {"no status line", facts(CURLE_WEIRD_SERVER_REPLY), "Bad Status", true, false},
        {"bad header", with(facts(CURLE_WEIRD_SERVER_REPLY), [](auto& f) { f.status = 200; }), "Bad Header",
         true, false},
        {"broken transfer", facts(CURLE_RECV_ERROR), "Network Error", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainedError error = transport_error("https://h/p", c.facts, "the detail");
        EXPECT_EQ(error.message(), std::string("https://h/p: ") + c.kind + ": the detail");
        EXPECT_EQ(error.has_kind(ErrorKind::not_sent), !c.sent);
        ASSERT_EQ(error.hint() != nullptr, c.hint);
        if (c.hint) {
            EXPECT_NE(error.hint()->find("TOVIK_EXTRA_CA_CERTS"), std::string::npos);
            EXPECT_NE(error.hint()->find("TOVIK_USE_SYSTEM_CA"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tovik::http
