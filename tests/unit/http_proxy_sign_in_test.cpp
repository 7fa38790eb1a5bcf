#include <curl/curl.h>
#include <gtest/gtest.h>

#include "http/proxy_sign_in.h"

namespace tovik::http {
namespace {

ProxySignIn user(const char* name) {
    ProxySignIn sign_in;
    sign_in.username = name;
    sign_in.password = "pw";
    return sign_in;
}

ProxySignIn signed_in(SignInSchemes schemes) {
    ProxySignIn sign_in;
    sign_in.signed_in = schemes;
    return sign_in;
}

// Which scheme answers which offer, with the credentials of the proxy URL
// or the signed-in user's own, and what is left after a refusal: a scheme
// once tried is never tried again, and a domain account's password goes out
// as Basic only to a proxy that offers nothing else.
TEST(ProxySignIn, TheSchemeFollowsTheOfferWhatTheRequestHasAndWhatWasTried) {
    constexpr SignInSchemes basic = CURLAUTH_BASIC, ntlm = CURLAUTH_NTLM, negotiate = CURLAUTH_NEGOTIATE;
    struct Case {
        const char* name;
        ProxySignIn sign_in;
        SignInSchemes offered, tried, answered;
    };
    const Case cases[] = {
        {"plain user, NTLM and Negotiate", user("jdoe"), ntlm | negotiate, 0, ntlm},
        {"plain user, Negotiate only", user("jdoe"), negotiate, 0, negotiate},
        {"plain user, Basic only, not yet sent", user("jdoe"), basic, 0, basic},
        {"plain user, Basic refused", user("jdoe"), basic | ntlm, basic, ntlm},
        {"plain user, Digest only", user("jdoe"), CURLAUTH_DIGEST, 0, 0},
        {"plain user, NTLM refused", user("jdoe"), ntlm | negotiate, ntlm, negotiate},
        {"plain user, everything tried", user("jdoe"), ntlm | basic, ntlm | basic, 0},
        {"domain user, NTLM and Basic", user("CORP\\jdoe"), ntlm | basic, 0, ntlm},
        {"domain user, NTLM refused, Basic offered", user("CORP\\jdoe"), ntlm | basic, ntlm, 0},
        {"domain user, Negotiate and Basic", user("CORP\\jdoe"), negotiate | basic, 0, negotiate},
        {"domain user, Basic only", user("CORP\\jdoe"), basic, 0, basic},
        {"ticket, NTLM and Negotiate", signed_in(negotiate), ntlm | negotiate, 0, negotiate},
        {"ticket, NTLM only", signed_in(negotiate), ntlm, 0, 0},
        {"ticket, Negotiate refused", signed_in(negotiate), negotiate, negotiate, 0},
        {"logon, NTLM and Basic", signed_in(ntlm | negotiate), ntlm | basic, 0, ntlm},
        {"logon, Basic only", signed_in(ntlm | negotiate), basic, 0, 0},
        {"nothing to answer with", ProxySignIn{}, ntlm | negotiate | basic, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(next_scheme(c.offered, c.sign_in, c.tried), c.answered) << c.name;

    // Before any offer: Basic at once for a plain user name only.
    EXPECT_EQ(first_scheme(user("jdoe")), basic);
    EXPECT_EQ(first_scheme(user("CORP\\jdoe")), 0u);
    EXPECT_EQ(first_scheme(signed_in(negotiate)), 0u);
}

}  // namespace
}  // namespace tovik::http
