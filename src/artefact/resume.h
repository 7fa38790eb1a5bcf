// Asking the repository for an archive, and carrying on with a body that
// was cut off: a range request bound to the first answer's validator asks
// for the rest, so that what was already unpacked is not received again and
// a changed archive is never spliced onto the old one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "http/retry.h"
#include "progress/progress.h"

namespace tovik::artefact {

// At most this many range requests in a row that bring no new byte continue
// one download; one that brings some starts the count again.
inline constexpr int max_resumptions = 4;
// No resumption starts once a download has run this long: a link that
// keeps breaking does not hold a launch for ever.
inline constexpr std::chrono::minutes resume_window{60};

// At most this many requests ask for an archive (or its rest), the first
// included.
inline constexpr int max_archive_requests = 5;

// Advice for a download that the repository refused with `status`;
// nothing where there is none.
using StatusHint = std::function<std::optional<std::string>(int status)>;

// Sends `request` until the repository answers 200 (or 206 when `ranged`),
// retrying where it asks for it (429 and 5xx): at most five requests, with
// waits of 1, 2, 4 and 8 s (jittered), or the longer wait that a 429 or
// 503 names in "Retry-After" (at most 60 s). Each wait carries its notice
// (who answered what, how long the wait lasts, which attempt follows).
// Every other answer is logged and ends with "Download failed, no more
// attempts will be made", caused by the last answer's status, reason and
// URL, with the advice of `hint`; a transport error ends it at once.
[[nodiscard]] Result<http::Response> request_archive(const http::HttpAgent& agent,
                                                     const http::Request& request, bool ranged,
                                                     const http::Sleep& sleep, const StatusHint& hint = {});

// Who answered what: "503 Service Unavailable from " and the answer's URL
// (its first URL after " (redirected from ", where it was redirected).
std::string answer_text(const http::Response& response);

// The scheme, host and port of a URL, without its user part or path; the
// URL itself where it cannot be read.
std::string origin_of(std::string_view url);

// A "Content-Range" value of the form "bytes FIRST-LAST/TOTAL".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// A "Content-Length" value: a plain decimal number within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// What a range request is bound to: a strong "ETag", else "Last-Modified".
// A weak entity tag cannot vouch for the same bytes.
struct Validator {
    std::string header;  // "ETag" or "Last-Modified"
    std::string value;
    bool operator==(const Validator&) const = default;
};
std::optional<Validator> range_validator(const http::Response& response);

// Whether a 206 answer carries exactly the validator its request was bound
// to. One that lacks it, or carries another, may come from a cache that
// ignored "If-Range" and would join a new archive's bytes to the old ones.
bool carries_validator(const http::Response& response, const Validator& validator);

// What the bodies of one download share: the range requests made so far,
// those of them in a row that brought nothing new (at most
// max_resumptions), how far the download ever got, until when it may be
// resumed, and the whole archive that a range request got back instead of
// the rest (the archive changed, or ranges are not served). With that
// answer the download starts again from the beginning: its bytes are never
// joined to those of the first.
struct ResumeState {
    int resumptions = 0;
    int fruitless = 0;
    std::uint64_t furthest = 0;
    std::chrono::steady_clock::time_point resume_until = std::chrono::steady_clock::now() + resume_window;
    std::optional<http::Response> restart;
};

// Makes `request` tell the user, through `reporter` as a wait of the
// download of `name`, when its answer is late to begin:
// "waiting for HOST to answer (N s)", counting on until it begins.
void announce_late_answers(http::Request& request, const progress::ProgressReporter& reporter,
                           std::string_view name);

// The body of `first` (a 200 answer to `request` declaring `total` bytes),
// continued by range requests when it ends early. Without a validator or a
// total the body is handed back as it is: a cut is then the read's error.
// A range request answered with the whole archive ends the body with an
// error and leaves that answer in `state`.
[[nodiscard]] std::unique_ptr<ByteStream> resumable_body(const http::HttpAgent& agent, http::Request request,
                                                         http::Response& first,
                                                         std::optional<std::uint64_t> total,
                                                         http::Sleep sleep,
                                                         std::shared_ptr<ResumeState> state);

}  // namespace tovik::artefact
