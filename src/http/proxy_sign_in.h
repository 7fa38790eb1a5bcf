// Signing in to a proxy: which scheme a request answers a proxy with,
// chosen by a pure rule from the proxy's offer, what the request has to
// give and what was tried; and what the run has learnt of each sign-in, so
// that one the proxy refused is never tried again in the run (a company
// directory locks an account after a few failed sign-ins).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::http {

// Schemes, as the HTTP library's CURLAUTH_* bits.
using SignInSchemes = unsigned long;

// What a request can answer a proxy's 407 with: the credentials of the
// proxy URL, or else the signed-in user's own where the library can use
// them for that scheme.
struct ProxySignIn {
    std::string proxy;                    // HOST:PORT, as the messages name it
    std::string variable;                 // the setting that named the proxy
    std::optional<std::string> username;  // from the proxy URL, percent-decoded
    std::string password;
    // The schemes the library can answer with the signed-in user's own
    // credentials (no user name given).
    SignInSchemes signed_in = 0;

    // Whether anything could be answered at all.
    bool can_answer() const { return username.has_value() || signed_in != 0; }
};

// A user name with a domain ("DOMAIN\user") names a Windows account.
bool is_domain_account(std::string_view username);

// The scheme of the first attempt, before the proxy said what it takes:
// Basic for a plain user name (sent at once, in the request's own form);
// nothing for a domain account, whose password goes out as Basic only to a
// proxy that offers nothing else; nothing without a user name.
SignInSchemes first_scheme(const ProxySignIn& sign_in);

// The scheme the next attempt answers a proxy that offered `offered`
// (CURLAUTH_* bits of its 407), never one in `tried`; 0 when nothing the
// request has can answer it. NTLM before Negotiate; Basic only for a plain
// user name, or for a domain account when the proxy offers nothing else.
SignInSchemes next_scheme(SignInSchemes offered, const ProxySignIn& sign_in, SignInSchemes tried);

// "Proxy-Authorization: basic " and the Base64 of USER:PASSWORD (the token
// is registered as a secret of the log).
std::string basic_line(const ProxySignIn& sign_in);

// The refusal of a sign-in that was given: "the proxy at HOST refused the
// sign-in of USER" over `cause`, with the advice.
ChainedError refused_sign_in(const ProxySignIn& sign_in, const ChainedError& cause);

// A proxy that asks for Negotiate, answered with nothing because the
// security package had nothing to answer with (`report`, its words as the
// library passed them on: on Linux, no Kerberos ticket); over `cause`.
ChainedError negotiate_unavailable(const ProxySignIn& sign_in, std::string_view report,
                                   const ChainedError& cause);

// One sign-in (a proxy and who answers it) as this run knows it. Shared by
// every request of the run, on any thread: while one request finds out
// whether the proxy takes the sign-in, the others wait for the answer.
class SignInTurn {
public:
    // Waits until no other request is finding out about this sign-in.
    static std::shared_ptr<SignInTurn> take(const ProxySignIn& sign_in);
    ~SignInTurn();
    SignInTurn(const SignInTurn&) = delete;
    SignInTurn& operator=(const SignInTurn&) = delete;

    // The failure that ended an earlier attempt of the run: the request
    // must not try again.
    const std::optional<ChainedError>& failure() const { return failure_; }
    // The scheme the proxy took earlier in the run (0: none was needed),
    // or nothing when that is not known yet.
    std::optional<SignInSchemes> accepted() const { return accepted_; }

    // The proxy let the request through with this scheme.
    void succeeded(SignInSchemes scheme);
    // The sign-in failed: every later request of the run gets `error`.
    void failed(const ChainedError& error);

    struct Entry;

private:
    SignInTurn() = default;
    std::shared_ptr<Entry> entry_;
    bool finding_out_ = false;
    std::optional<ChainedError> failure_;
    std::optional<SignInSchemes> accepted_;
};

}  // namespace tovik::http
