/*
 * Downloads an archive over HTTP so that a cut connection costs only the missing bytes.
 * request_archive sends the request and repeats it when the status asks for that; resumable_body
 * wraps the answer in a stream that, after a cut, requests the rest and reads on from the new
 * body. The rest is joined on only if its range and validator show that it continues the same
 * archive. The ResumeState shared with the caller holds the counters and, when the server sends
 * the whole archive instead, that answer: the read then fails, and the new start is found in the
 * state.
 */
#include "artefact/resume.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "http/retry.h"
#include "http/url.h"
#include "log/log.h"

namespace tovik::artefact {
namespace {

constexpr std::string_view log_target = "tovik::artefact";
constexpr std::string_view no_more_attempts = "Download failed, no more attempts will be made";
const std::string_view changed_hint =
    "the archive changed on the server while it was downloaded (or a cache on the way holds another "
    "copy); running the command again downloads it afresh";

// 429 and the 5xx statuses may pass with time; others, such as 404, end the download at the first
// answer.
bool worth_retry(int status) { return status == 429 || (status >= 500 && status <= 599); }

// Strict on purpose, since the numbers decide where bytes are joined: a sign, a space, trailing
// text ("12x") or a value beyond 64 bits gives nothing rather than a partial number.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The URL with the password of its user part written as "***".
std::string without_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority = scheme_end + 3;
    // The user part can only stand before the first "/", "?" or "#", so an "@" further on in the
    // path is not taken for its end.
    const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    // The last "@" of the authority ends the user part, so a password that itself holds an "@" is
    // masked whole.
    const auto at = url.rfind('@', authority_end);
    if (at == std::string_view::npos || at < authority) return std::string(url);
    const auto colon = url.find(':', authority);
    // A colon after the "@" belongs to the port: "user@host:80" has no password and stays as it
    // is, while "user:pw@host:80" becomes "user:***@host:80".
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

// "in 60 s": whole seconds, at least one. Rounded by hand: the maths
// library would otherwise be loaded at every start, opening paths included.
std::string seconds_text(double seconds) {
    // Adding a half before the cut rounds to the nearest second: 2.4 gives 2 and 2.5 gives 3.
    // Zero, negative and tiny waits come out as 0 here and are raised to 1 below.
    const long whole = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    return std::to_string(whole < 1 ? 1 : whole) + " s";
}

// The error chain of `error` with `root` put under its innermost cause, so
// that a failed resumption still names the cut that made it necessary.
ChainedError above(const ChainedError& error, const ChainedError& root) {
    // Gathered from the outermost message inwards, then wrapped around root in reverse. With A
    // caused by B, the result reads A, B, root. Kind and hint are set again on each layer, because
    // only the message goes through with_context.
    std::vector<const ChainedError*> chain;
    for (const ChainedError* e = &error; e != nullptr; e = e->cause()) chain.push_back(e);
    ChainedError rebuilt = root;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        rebuilt = rebuilt.with_context((*it)->message()).with_kind((*it)->kind());
        if ((*it)->hint() != nullptr) rebuilt = rebuilt.with_hint(*(*it)->hint());
    }
    return rebuilt;
}

// A body that survives cuts: its reader sees one unbroken run of total_ bytes, whichever answers
// they came from. received_ counts the bytes handed out and is also the offset at which the next
// answer must begin, so it never exceeds total_ and body_ is replaced only by a stream that starts
// exactly there.
class ResumingBody final : public ByteStream {
public:
    ResumingBody(http::HttpAgent agent, http::Request request, std::unique_ptr<ByteStream> body,
                 std::uint64_t total, Validator validator, http::Sleep sleep,
                 std::shared_ptr<ResumeState> state)
        : agent_(std::move(agent)),
          request_(std::move(request)),
          body_(std::move(body)),
          total_(total),
          validator_(std::move(validator)),
          sleep_(std::move(sleep)),
          state_(std::move(state)) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        for (;;) {
            auto got = body_->read(buffer, size);
            if (got && *got > 0) {
                // Compared by subtraction, which cannot wrap because received_ is at most total_.
                // The surplus is refused before it is counted, so the invariant holds.
                if (*got > total_ - received_)
                    return ChainedError("the server sent more than the " + std::to_string(total_) +
                                        " bytes it declared");
                received_ += *got;
                return got;
            }
            // A read of zero bytes is a proper end only when all declared bytes have come; earlier
            // it is handled as a cut, like an error.
            if (got && received_ == total_) return got;
            ChainedError cut = got ? ChainedError("the download ended after " + std::to_string(received_) +
                                                  " of " + std::to_string(total_) + " bytes")
                                   : got.error();
            // Nothing received yet means nothing worth keeping: that fails
            // as a plain failed download does.
            if (received_ == 0) return cut;
            // Only resumptions that bring nothing new count against the
            // limit: a link cut every few megabytes still gets there.
            if (received_ > state_->furthest) {
                // The furthest point lives in the shared state, not in this body. If the download
                // starts again from byte 0 with the same state, bytes already fetched once do not
                // count as progress: with furthest at 5000, a cut at 3000 leaves fruitless as it
                // was.
                state_->furthest = received_;
                state_->fruitless = 0;
            }
            // Equality is enough while the counter starts below the limit: resume raises it by one
            // at a time, and this test runs before each call.
            if (state_->fruitless == max_resumptions)
                return cut.with_context(
                    "the download was not resumed again: " + std::to_string(max_resumptions) +
                    " resumptions in a row brought no new byte");
            // Looked at only after a cut, so a download that keeps flowing may run past this time.
            if (std::chrono::steady_clock::now() >= state_->resume_until)
                return cut.with_context("the download was not resumed again: it has gone on for more than " +
                                        std::to_string(resume_window.count()) +
                                        " minutes, the longest a download is resumed for");
            auto rest = resume(cut);
            if (!rest) return rest.error();
            // The loop now reads from the new body into the same buffer; nothing of it was filled
            // with counted bytes since the last return.
            body_ = std::move(rest).value();
        }
    }

private:
    // A resumption the repository's answer rules out: the cut stays the cause.
    static ChainedError refused(const ChainedError& cut, const std::string& why) {
        return cut.with_context("the download cannot be resumed: " + why)
            .with_hint(std::string(changed_hint));
    }

    // Waits, asks for the bytes from received_ on and returns their stream, or an error that keeps
    // the cut as its cause. It leaves body_ and received_ alone; read swaps the body in on
    // success.
    Result<std::unique_ptr<ByteStream>> resume(const ChainedError& cut) {
        TOVIK_LOG(warn, log_target, "download interrupted, resuming",
                  {log::Field::number("received", static_cast<std::int64_t>(received_)),
                   log::Field::number("total", static_cast<std::int64_t>(total_)), log::Field::error(cut)});
        // The wait is drawn here, before the sleep, so that the notice can name its real length.
        // It follows the fruitless count, so a cut after new bytes starts again from the shortest
        // backoff step.
        http::Wait wait = http::drawn_wait(http::Wait{http::backoff_seconds(state_->fruitless)});
        // What matters first: a narrow line loses the origin, not the wait.
        std::string count = "resumption " + std::to_string(state_->resumptions + 1);
        // The counters still hold the past resumptions here, hence the + 1: with resumptions at 4
        // and fruitless at 1 the notice says "resumption 5, 2 of ... in a row without new bytes".
        if (state_->fruitless > 0)
            count += ", " + std::to_string(state_->fruitless + 1) + " of " + std::to_string(max_resumptions) +
                     " in a row without new bytes";
        wait.notice = log::masked("resuming in " + seconds_text(*wait.length) + " (" + count +
                                  ") after a cut at " + std::to_string(received_) + " of " +
                                  std::to_string(total_) + " bytes from " + origin_of(request_.url));
        sleep_(wait);
        ++state_->resumptions;
        // Counted as fruitless in advance; read sets it back to 0 at the next cut if bytes beyond
        // the furthest point have arrived.
        ++state_->fruitless;

        http::Request request = request_;
        // Offsets count from 0, so after 1000 received bytes (0 to 999) the first missing one is
        // 1000: "bytes=1000-", open to the end.
        request.set_header("Range", "bytes=" + std::to_string(received_) + "-");
        // Makes the range conditional: a server whose archive no longer matches the validator
        // answers 200 with the whole of it instead of a piece of another archive.
        request.set_header("If-Range", validator_.value);
        auto response = request_archive(agent_, request, true, sleep_);
        if (!response) return above(response.error(), cut);
        // A full answer means the archive changed (or ranges are not
        // served): its bytes must not be joined to those already unpacked,
        // so the download starts again with it, from the beginning.
        if (response->status == 200) {
            TOVIK_LOG(warn, log_target,
                      "the repository answered a range request with the whole archive, "
                      "downloading it again from the beginning");
            // The answer is parked with its body unread. The error returned next ends this stream,
            // and the holder of the state can unpack the parked answer from the beginning.
            state_->restart = std::move(response).value();
            return cut.with_context("the repository sent the whole archive again");
        }
        auto range = parse_content_range(response->header("content-range").value_or(""));
        // Only the exact remainder will do: with 1000 of 5000 bytes received, that is "bytes
        // 1000-4999/5000". A missing header parses to nothing and is refused too. The + 1 cannot
        // overflow, because the parser has checked that last is below total.
        if (!range || range->first != received_ || range->last + 1 != total_ || range->total != total_)
            return refused(cut, "the answer holds other bytes (" +
                                    log::escape_controls(
                                        response->header("content-range").value_or("no Content-Range")) +
                                    ")");
        // The range alone proves little: a replaced archive of equal length would pass it. The
        // answer must also name the validator of the first one.
        if (!carries_validator(*response, validator_))
            return refused(cut, "the answer does not carry the " + validator_.header + " " +
                                    log::escape_controls(validator_.value) + " of the first answer");
        return response->take_body();
    }

    http::HttpAgent agent_;
    http::Request request_;
    std::unique_ptr<ByteStream> body_;
    const std::uint64_t total_;
    const Validator validator_;
    http::Sleep sleep_;
    std::shared_ptr<ResumeState> state_;
    std::uint64_t received_ = 0;
};

}  // namespace

// Sets a callback on the request that shows a notice while the server is slow to answer. The
// callback keeps a reference to reporter, which must therefore outlive the request and its copies,
// including those a resumable body holds.
void announce_late_answers(http::Request& request, const progress::ProgressReporter& reporter,
                           std::string_view name) {
    auto parsed = http::parse_url(request.url);
    const std::string host = parsed ? parsed->host : origin_of(request.url);
    // Shared by the copies of the request (the resumptions'), each of which
    // ends its own wait before another can begin.
    auto notice = std::make_shared<std::unique_ptr<progress::WaitNotice>>();
    request.late_answer = [&reporter, name = std::string(name), host,
                           notice](std::optional<std::chrono::seconds> waited) {
        // No value means the wait is over: dropping the notice ends it, and a later wait announces
        // a fresh one.
        if (!waited) {
            notice->reset();
            return;
        }
        const std::string text = log::masked("waiting for " + log::escape_controls(host) + " to answer (" +
                                             std::to_string(waited->count()) + " s)");
        if (*notice)
            (*notice)->update(text);
        else
            *notice = reporter.announce_wait(name, text);
    };
}

// Leaves out the path and the user part, and so a password; a URL that cannot be parsed comes back
// unchanged.
std::string origin_of(std::string_view url) {
    auto parsed = http::parse_url(url);
    if (!parsed) return std::string(url);
    std::string origin = parsed->scheme + "://" + parsed->host;
    if (parsed->port) origin += ":" + std::to_string(*parsed->port);
    return origin;
}

std::string answer_text(const http::Response& response) {
    std::string text = std::to_string(response.status);
    if (!response.status_text.empty()) text += " " + log::escape_controls(response.status_text);
    // After a redirect both ends are named, since the server that failed may not be the one the
    // user configured.
    if (!response.redirected)
        return text + " from " + log::escape_controls(without_password(response.first_url));
    return text + " from " + log::escape_controls(without_password(response.url)) + " (redirected from " +
           log::escape_controls(without_password(response.first_url)) + ")";
}

// Returns an answer with status 200, or 206 when ranged is set; a ranged caller must still tell
// the two apart. The locals below link the callbacks: each attempt records whether and when to
// retry and who answered, and the wait, the retry test and the delay read them afterwards.
Result<http::Response> request_archive(const http::HttpAgent& agent, const http::Request& request,
                                       bool ranged, const http::Sleep& sleep, const StatusHint& hint) {
    // Only an answer that asks for it is retried; a transport error ends
    // the download at once. A 429 or 503 may name how long to wait.
    bool asked_to_retry = false;
    std::optional<double> retry_after;
    int made = 0;
    std::string answered;  // who answered what, for the notice of the wait
    // Each wait is drawn before it starts, so that its notice says how long
    // it really lasts; what matters comes first, so that a narrow line
    // loses the origin rather than the wait.
    const http::Sleep announced = [&](const http::Wait& scheduled) {
        http::Wait wait = http::drawn_wait(scheduled);
        // made already counts the attempt that failed, so the wait after the first one announces
        // attempt 2.
        std::string attempt =
            "attempt " + std::to_string(made + 1) + " of " + std::to_string(max_archive_requests);
        if (retry_after && *retry_after > http::retry_after_cap_seconds)
            attempt += "; the server asked for " + seconds_text(*retry_after);
        wait.notice =
            log::masked("retrying in " + seconds_text(*wait.length) + " (" + attempt + ") after " + answered);
        sleep(wait);
    };
    return http::retry_with_backoff(
        max_archive_requests,
        [&]() -> Result<http::Response> {
            ++made;
            // Both are cleared before sending. Otherwise a transport error after a 503 would find
            // the old flag still set and be retried, though it should end the download.
            asked_to_retry = false;
            retry_after.reset();
            auto response = agent.send(request);
            if (!response) return response.error();
            if (response->status == 200 || (ranged && response->status == 206)) return response;
            TOVIK_LOG(warn, log_target, "download attempt failed",
                      {log::Field::number("status", response->status),
                       log::Field::text("status_text", response->status_text)});
            asked_to_retry = worth_retry(response->status);
            // For other statuses, a 500 for instance, the header is ignored and retry_after stays
            // empty.
            if (response->status == 429 || response->status == 503)
                if (auto value = response->header("retry-after"))
                    retry_after = http::parse_retry_after(*value, std::chrono::system_clock::now());
            const std::string answer = answer_text(*response);
            answered =
                log::escape_controls(std::to_string(response->status) +
                                     (response->status_text.empty() ? "" : " " + response->status_text)) +
                " from " + origin_of(response->url);
            // Worded as final on every failed attempt, because this callback does not know whether
            // another one follows.
            ChainedError failed = ChainedError(answer).with_context(std::string(no_more_attempts));
            std::string advice;
            if (hint)
                if (auto given = hint(response->status)) advice = std::move(*given);
            // A server that asks for a longer wait than the launcher takes
            // is told as such: the user may come back later.
            if (retry_after && *retry_after > http::retry_after_cap_seconds) {
                // The caller's hint for the status comes first and is kept; the advice about the
                // long wait is added to it.
                if (!advice.empty()) advice += "; ";
                advice += "the server asked to be retried after " + seconds_text(*retry_after) +
                          " (Retry-After), the launcher waits at most " +
                          seconds_text(http::retry_after_cap_seconds) +
                          " between attempts: run the command again later";
            }
            if (!advice.empty()) failed = failed.with_hint(std::move(advice));
            return failed;
        },
        announced, [&](const ChainedError&) { return asked_to_retry; }, [&] { return retry_after; });
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    // With the slash after the dash, the length slash - dash - 1 computed below cannot wrap
    // around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = parse_number(value.substr(0, dash));
    auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
    auto total = parse_number(value.substr(slash + 1));
    // An unknown total, written "*", fails as a number. The order first <= last < total is what
    // lets callers add 1 to last without overflow.
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) { return parse_number(value); }

std::optional<Validator> range_validator(const http::Response& response) {
    auto tag = response.header("etag");
    // A tag starting with "W/" is weak: it may stay the same while bytes differ, so it cannot
    // vouch for joining two pieces. Last-Modified is tried instead.
    if (tag && !tag->empty() && tag->rfind("W/", 0) != 0) return Validator{"ETag", *tag};
    auto modified = response.header("last-modified");
    if (modified && !modified->empty()) return Validator{"Last-Modified", *modified};
    return std::nullopt;
}

bool carries_validator(const http::Response& response, const Validator& validator) {
    // Every copy of the header must name it: two that differ say nothing.
    bool seen = false;
    for (const auto& [name, value] : response.headers) {
        // Header names are compared without regard to case, values exactly. An answer without the
        // header at all ends with seen false and is refused.
        if (!equals_ignoring_case(name, validator.header)) continue;
        if (value != validator.value) return false;
        seen = true;
    }
    return seen;
}

// Takes the body out of first and, where a cut could be mended, wraps it. The request must be the
// one that led to first, since each resumption repeats it with range headers added; the agent is
// copied, so the stream does not depend on the caller's.
std::unique_ptr<ByteStream> resumable_body(const http::HttpAgent& agent, http::Request request,
                                           http::Response& first, std::optional<std::uint64_t> total,
                                           http::Sleep sleep, std::shared_ptr<ResumeState> state) {
    auto validator = range_validator(first);
    std::unique_ptr<ByteStream> body = first.take_body();
    // Without a validator or a known length a continuation could not be checked, and an empty
    // archive has nothing to resume: the plain body is returned, and a cut then simply fails the
    // read.
    if (!validator || !total || *total == 0) return body;
    return std::make_unique<ResumingBody>(agent, std::move(request), std::move(body), *total,
                                          std::move(*validator), std::move(sleep), std::move(state));
}

}  // namespace tovik::artefact
