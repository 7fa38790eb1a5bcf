/*
 * Picks the scheme for answering a proxy's sign-in demand, words the errors when that fails, and
 * shares each outcome between requests. A request takes a SignInTurn, looks at what is already
 * known, asks first_scheme and then next_scheme what to try, and reports through succeeded or
 * failed. The outcomes live in one process-wide map guarded by g_turns_lock, and g_turn_over wakes
 * the requests waiting for one.
 */
#include "http/proxy_sign_in.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "log/log.h"

namespace tovik::http {
namespace {

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        // Missing bytes count as zero, and j <= n decides between a letter and padding: "Ma" has n
        // = 2, so v is 0x4D6100 and the output is "TWE=".
        for (std::size_t j = 0; j < 3; ++j)
            v = v << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[v >> (18 - 6 * j) & 63] : '=';
    }
    return out;
}

// The transport error under a sign-in's own message, without its advice
// on giving credentials: the sign-in's advice replaces it.
ChainedError without_hint(const ChainedError& error) { return ChainedError(error.message(), error.kind()); }

}  // namespace

bool is_domain_account(std::string_view username) { return username.find('\\') != std::string_view::npos; }

SignInSchemes first_scheme(const ProxySignIn& sign_in) {
    if (sign_in.username && !is_domain_account(*sign_in.username)) return CURLAUTH_BASIC;
    return 0;
}

// Schemes already tried are taken out first, so a caller that adds each attempt to `tried` gets 0
// in the end and its loop stops.
SignInSchemes next_scheme(SignInSchemes offered, const ProxySignIn& sign_in, SignInSchemes tried) {
    const SignInSchemes open = offered & ~tried;
    // Without a user name the result can hold both bits, when the proxy offers both and the
    // library can answer both.
    if (!sign_in.username) return open & sign_in.signed_in & (CURLAUTH_NTLM | CURLAUTH_NEGOTIATE);
    // The user's password goes into NTLM wherever the proxy takes it;
    // Negotiate works from the user's ticket or logon, where the library
    // has one.
    if (open & CURLAUTH_NTLM) return CURLAUTH_NTLM;
    if (open & CURLAUTH_NEGOTIATE) return CURLAUTH_NEGOTIATE;
    // The domain check below looks at `offered`, not `open`. If a proxy offers NTLM and Basic and
    // NTLM was already tried, only Basic is open, yet the result is 0: a refused NTLM must not
    // lead to sending the password as Basic.
    if (!(open & CURLAUTH_BASIC)) return 0;
    // A domain password travels in the clear only when nothing else would
    // carry it.
    if (is_domain_account(*sign_in.username) && (offered & ~SignInSchemes{CURLAUTH_BASIC}) != 0) return 0;
    return CURLAUTH_BASIC;
}

std::string basic_line(const ProxySignIn& sign_in) {
    const std::string token = base64(sign_in.username.value_or("") + ":" + sign_in.password);
    // The encoded token is a different string from the password, so it has to be registered
    // itself, before any caller can log the line.
    log::register_secret(token);
    return "Proxy-Authorization: basic " + token;
}

ChainedError negotiate_unavailable(const ProxySignIn& sign_in, std::string_view report,
                                   const ChainedError& cause) {
    // MIT Kerberos says so when the ticket cache holds no ticket.
    const bool no_ticket = report.find("No credentials were supplied") != std::string_view::npos ||
                           report.find("No Kerberos credentials") != std::string_view::npos;
    // The report is recognised by its wording alone; any other text takes the general message
    // below, which quotes the report in full.
    if (no_ticket)
        return without_hint(cause)
            .with_context("the proxy at " + sign_in.proxy +
                          " asks for a Kerberos (Negotiate) sign-in, and no Kerberos ticket was found")
            .with_hint(
                "sign in to the Kerberos realm with kinit (kinit USER@REALM), then run again; a password in "
                "the proxy URL is not used for Kerberos");
    return without_hint(cause).with_context(
        "the proxy at " + sign_in.proxy +
        " asks for a Negotiate sign-in, and the system's security package could not "
        "make one: " +
        std::string(report));
}

ChainedError refused_sign_in(const ProxySignIn& sign_in, const ChainedError& cause) {
    const std::string user = sign_in.username ? *sign_in.username : std::string("the signed-in user");
    const std::string where = sign_in.variable.empty() ? std::string() : " in " + sign_in.variable;
    // The advice depends on whether a user name was given, and names the setting to change only
    // when `variable` is filled.
    std::string hint = sign_in.username ? "check the user name and password" + where
                                        : "give the proxy a user name and password" + where;
    hint +=
        " (special characters percent-encoded, a Windows domain account as DOMAIN%5CUSER); the launcher "
        "stops at the first refusal, so that the account is not locked by repeated failed sign-ins";
    return without_hint(cause)
        .with_context("the proxy at " + sign_in.proxy + " refused the sign-in of " + user)
        .with_hint(std::move(hint));
}

// The shared state of one sign-in. Both optionals empty means the outcome is unknown; finding_out
// then tells whether some request is working on it. Fields are read and written under
// g_turns_lock.
struct SignInTurn::Entry {
    bool finding_out = false;
    std::optional<ChainedError> failure;
    std::optional<SignInSchemes> accepted;
};

namespace {

std::mutex g_turns_lock;
std::condition_variable g_turn_over;
// Every sign-in of the run, by proxy and user.
std::map<std::string, std::shared_ptr<SignInTurn::Entry>>& entries() {
    static std::map<std::string, std::shared_ptr<SignInTurn::Entry>> known;
    return known;
}

}  // namespace

std::shared_ptr<SignInTurn> SignInTurn::take(const ProxySignIn& sign_in) {
    // The password is part of the key, so a corrected password starts afresh instead of inheriting
    // the old one's failure. Without a user name the key is just the proxy and a line break.
    const std::string key = sign_in.proxy + '\n' +
                            (sign_in.username ? "user:" + *sign_in.username + '\n' + sign_in.password : "");
    std::shared_ptr<SignInTurn> turn(new SignInTurn());
    std::unique_lock lock(g_turns_lock);
    auto& entry = entries()[key];
    if (!entry) entry = std::make_shared<Entry>();
    // The reference into the map stays valid while the lock is released, since std::map does not
    // move its elements when others are inserted. A recorded outcome ends the wait even if the
    // finder still holds its turn.
    g_turn_over.wait(lock, [&] { return !entry->finding_out || entry->failure || entry->accepted; });
    turn->entry_ = entry;
    turn->failure_ = entry->failure;
    turn->accepted_ = entry->accepted;
    // Still under the lock, so of several requests woken together just one becomes the finder and
    // the rest wait again.
    if (!entry->failure && !entry->accepted) {
        entry->finding_out = true;
        turn->finding_out_ = true;
    }
    return turn;
}

// A finder that gives up without reporting hands the role on here; otherwise the waiters would
// block forever. Turns that were not finding out have nothing to release.
SignInTurn::~SignInTurn() {
    if (!finding_out_) return;
    {
        std::lock_guard lock(g_turns_lock);
        entry_->finding_out = false;
    }
    g_turn_over.notify_all();
}

void SignInTurn::succeeded(SignInSchemes scheme) {
    {
        std::lock_guard lock(g_turns_lock);
        // The first outcome stands, so a late success does not erase a failure recorded by another
        // request.
        if (!entry_->accepted && !entry_->failure) entry_->accepted = scheme;
    }
    accepted_ = scheme;
    g_turn_over.notify_all();
}

void SignInTurn::failed(const ChainedError& error) {
    {
        std::lock_guard lock(g_turns_lock);
        // A failure is recorded even after an earlier success. Later turns then carry both, so
        // failure() has to be checked before accepted().
        if (!entry_->failure) entry_->failure = error;
    }
    failure_ = error;
    g_turn_over.notify_all();
}

}  // namespace tovik::http
