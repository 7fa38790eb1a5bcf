/*
 * Checks how a failed transfer is turned into the error a user sees. The input is a libcurl result
 * code plus facts about how far the exchange got; the output is a message of URL, kind and detail,
 * a mark for requests that were not sent, and sometimes a hint. The code alone does not settle the
 * kind, so several rows share a code and differ in one fact.
 */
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
        // False expects the error to carry ErrorKind::not_sent. That holds for the unresolvable
        // host, the malformed URL and the scheme refused before sending; a refused connection or a
        // failed handshake still counts as sent.
        bool sent;
        const char* hint;  // a word the advice holds; nullptr for none
    };
    auto facts = [](CURLcode code) {
        TransportFacts f;
        f.code = code;
        return f;
    };
    // Takes the facts by value and returns the changed copy, so a row can be written as one
    // expression and no row affects another.
    auto with = [](TransportFacts f, auto change) {
        change(f);
        return f;
    };
    // CURLE_UNSUPPORTED_PROTOCOL shows why the facts matter: alone it is an unsent "Unknown
    // Scheme", with exchanging set it is "Bad Status", and with location_seen as well it is
    // "Unknown Scheme" again, but sent. CURLE_WEIRD_SERVER_REPLY likewise becomes "Bad Header"
    // once a status is known. For a proxy, 401 or 407 brings the credentials hint if none were
    // given, while 503 does not. A certificate failure brings the CA hint for verify results 18,
    // 19 and 20, but not for 10 or when none is set.
    const Case cases[] = {
        // A host that does not resolve: nobody was asked, so `dock stop` fails.
        {"unresolvable host", facts(CURLE_COULDNT_RESOLVE_HOST), "Dns Failed", false, nullptr},
        {"malformed URL", facts(CURLE_URL_MALFORMAT), "Bad URL", false, nullptr},
        {"scheme before sending", facts(CURLE_UNSUPPORTED_PROTOCOL), "Unknown Scheme", false, nullptr},
        {"unreadable status line",
         with(facts(CURLE_UNSUPPORTED_PROTOCOL), [](auto& f) { f.exchanging = true; }), "Bad Status", true,
         nullptr},
        {"redirect to another scheme",
         with(facts(CURLE_UNSUPPORTED_PROTOCOL), [](auto& f) { f.exchanging = f.location_seen = true; }),
         "Unknown Scheme", true, nullptr},
        {"refused connection", facts(CURLE_COULDNT_CONNECT), "Connection Failed", true, nullptr},
        {"refused proxy", with(facts(CURLE_COULDNT_CONNECT), [](auto& f) { f.proxied = true; }),
         "Proxy failed to connect", true, nullptr},
        {"unresolvable proxy", with(facts(CURLE_COULDNT_RESOLVE_PROXY), [](auto& f) { f.proxied = true; }),
         "Proxy failed to connect", true, nullptr},
        // Credentials that were never given are not called incorrect: the
        // advice says how to give them.
        {"proxy wants credentials, none given",
         with(facts(CURLE_RECV_ERROR), [](auto& f) { f.proxied = true, f.connect_code = 407; }),
         "Proxy failed to connect", true, "USER:PASSWORD@"},
        {"proxy refuses with 401, none given",
         with(facts(CURLE_RECV_ERROR), [](auto& f) { f.proxied = true, f.connect_code = 401; }),
         "Proxy failed to connect", true, "USER:PASSWORD@"},
        {"proxy refuses the credentials given",
         with(facts(CURLE_RECV_ERROR),
              [](auto& f) { f.proxied = true, f.connect_code = 407, f.proxy_credentials = true; }),
         "Provided proxy credentials are incorrect", true, nullptr},
        {"proxy refuses the tunnel",
         with(facts(CURLE_RECV_ERROR), [](auto& f) { f.proxied = true, f.connect_code = 503; }),
         "Proxy failed to connect", true, nullptr},
        {"connect time-out", facts(CURLE_OPERATION_TIMEDOUT), "Connection Failed", true, nullptr},
        {"handshake failure", facts(CURLE_SSL_CONNECT_ERROR), "Connection Failed", true, nullptr},
        {"unknown authority",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 20; }),
         "Connection Failed", true, "TOVIK_EXTRA_CA_CERTS"},
        {"self-signed certificate in the chain",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 19; }),
         "Connection Failed", true, "TOVIK_EXTRA_CA_CERTS"},
        {"self-signed server certificate",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 18; }),
         "Connection Failed", true, "TOVIK_EXTRA_CA_CERTS"},
        {"expired certificate",
         with(facts(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.verify_result = 10; }),
         "Connection Failed", true, nullptr},
        {"name mismatch", facts(CURLE_PEER_FAILED_VERIFICATION), "Connection Failed", true, nullptr},
        {"too many redirects", facts(CURLE_TOO_MANY_REDIRECTS), "Too Many Redirects", true, nullptr},
        {"no status line", facts(CURLE_WEIRD_SERVER_REPLY), "Bad Status", true, nullptr},
        {"bad header", with(facts(CURLE_WEIRD_SERVER_REPLY), [](auto& f) { f.status = 200; }), "Bad Header",
         true, nullptr},
        {"broken transfer", facts(CURLE_RECV_ERROR), "Network Error", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainedError error = transport_error("https://h/p", c.facts, "the detail");
        EXPECT_EQ(error.message(), std::string("https://h/p: ") + c.kind + ": the detail");
        EXPECT_EQ(error.has_kind(ErrorKind::not_sent), !c.sent);
        // Tests that a hint is present exactly when one is expected, and stops on a mismatch
        // because the next check dereferences the pointer.
        ASSERT_EQ(error.hint() != nullptr, c.hint != nullptr);
        if (c.hint) {
            // Looks for one telling word, so the rest of the advice can be reworded without
            // breaking the test.
            EXPECT_NE(error.hint()->find(c.hint), std::string::npos) << *error.hint();
        }
    }
}

}  // namespace
}  // namespace tovik::http
