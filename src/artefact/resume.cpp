#include "artefact/resume.h"

#include <charconv>
#include <string>
#include <utility>

#include "http/ascii.h"
#include "http/retry.h"
#include "log/log.h"

namespace tovik::artefact {
namespace {

constexpr int max_attempts = 5;
constexpr std::string_view log_target = "tovik::artefact";

bool worth_retry(int status) { return status == 429 || (status >= 500 && status <= 599); }

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

class ResumingBody final : public ByteStream {
public:
    ResumingBody(http::HttpAgent agent, http::Request request, std::unique_ptr<ByteStream> body,
                 std::uint64_t total, Validator validator, http::Sleep sleep)
        : agent_(std::move(agent)),
          request_(std::move(request)),
          body_(std::move(body)),
          total_(total),
          validator_(std::move(validator)),
          sleep_(std::move(sleep)) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        for (;;) {
            auto got = body_->read(buffer, size);
            if (got && *got > 0) {
                if (*got > total_ - received_)
                    return ChainedError("the server sent more than the " + std::to_string(total_) +
                                        " bytes it declared");
                received_ += *got;
                return got;
            }
            if (got && received_ == total_) return got;
            ChainedError cut = got ? ChainedError("the download ended after " + std::to_string(received_) +
                                                  " of " + std::to_string(total_) + " bytes")
                                   : got.error();
            // Nothing received yet means nothing worth keeping: that fails
            // as a plain failed download does.
            if (received_ == 0 || resumptions_ == max_resumptions) return cut;
            auto rest = resume(cut);
            if (!rest) return rest.error();
            body_ = std::move(rest).value();
        }
    }

private:
    Result<std::unique_ptr<ByteStream>> resume(const ChainedError& cut) {
        TOVIK_LOG(warn, log_target, "download interrupted, resuming",
                  {log::Field::number("received", static_cast<std::int64_t>(received_)),
                   log::Field::number("total", static_cast<std::int64_t>(total_)), log::Field::error(cut)});
        sleep_(http::Wait{http::backoff_seconds(resumptions_)});
        ++resumptions_;

        http::Request request = request_;
        request.set_header("Range", "bytes=" + std::to_string(received_) + "-");
        request.set_header("If-Range", validator_.value);
        auto response = request_archive(agent_, request, true, sleep_);
        if (!response) return response.error();
        // A full answer means the archive changed (or ranges are not
        // served): its bytes must not be joined to those already unpacked.
        if (response->status != 206)
            return ChainedError("the download cannot be resumed: the repository answered " +
                                std::to_string(response->status) + " to a range request");
        auto range = parse_content_range(response->header("content-range").value_or(""));
        if (!range || range->first != received_ || range->last + 1 != total_ || range->total != total_)
            return ChainedError("the download cannot be resumed: the answer holds other bytes (" +
                                response->header("content-range").value_or("no Content-Range") + ")");
        if (!carries_validator(*response, validator_))
            return ChainedError("the download cannot be resumed: the answer does not carry the " +
                                validator_.header + " " + validator_.value + " of the first answer");
        return response->take_body();
    }

    http::HttpAgent agent_;
    http::Request request_;
    std::unique_ptr<ByteStream> body_;
    const std::uint64_t total_;
    const Validator validator_;
    http::Sleep sleep_;
    std::uint64_t received_ = 0;
    int resumptions_ = 0;
};

}  // namespace

Result<http::Response> request_archive(const http::HttpAgent& agent, const http::Request& request,
                                       bool ranged, const http::Sleep& sleep) {
    // Only an answer that asks for it is retried; a transport error ends
    // the download at once. A 429 or 503 may name how long to wait.
    bool asked_to_retry = false;
    std::optional<double> retry_after;
    return http::retry_with_backoff(
        max_attempts,
        [&]() -> Result<http::Response> {
            asked_to_retry = false;
            retry_after.reset();
            auto response = agent.send(request);
            if (!response) return response.error();
            if (response->status == 200 || (ranged && response->status == 206)) return response;
            TOVIK_LOG(warn, log_target, "download attempt failed",
                      {log::Field::number("status", response->status),
                       log::Field::text("status_text", response->status_text)});
            asked_to_retry = worth_retry(response->status);
            if (response->status == 429 || response->status == 503)
                if (auto value = response->header("retry-after"))
                    retry_after = http::parse_retry_after(*value, std::chrono::system_clock::now());
            return ChainedError("Download failed, no more attempts will be made");
        },
        sleep, [&](const ChainedError&) { return asked_to_retry; }, [&] { return retry_after; });
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = parse_number(value.substr(0, dash));
    auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
    auto total = parse_number(value.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) { return parse_number(value); }

std::optional<Validator> range_validator(const http::Response& response) {
    auto tag = response.header("etag");
    if (tag && !tag->empty() && tag->rfind("W/", 0) != 0) return Validator{"ETag", *tag};
    auto modified = response.header("last-modified");
    if (modified && !modified->empty()) return Validator{"Last-Modified", *modified};
    return std::nullopt;
}

bool carries_validator(const http::Response& response, const Validator& validator) {
    // Every copy of the header must name it: two that differ say nothing.
    bool seen = false;
    for (const auto& [name, value] : response.headers) {
        if (!http::equals_ignoring_case(name, validator.header)) continue;
        if (value != validator.value) return false;
        seen = true;
    }
    return seen;
}

std::unique_ptr<ByteStream> resumable_body(const http::HttpAgent& agent, http::Request request,
                                           http::Response& first, std::optional<std::uint64_t> total,
                                           http::Sleep sleep) {
    auto validator = range_validator(first);
    std::unique_ptr<ByteStream> body = first.take_body();
    if (!validator || !total || *total == 0) return body;
    return std::make_unique<ResumingBody>(agent, std::move(request), std::move(body), *total,
                                          std::move(*validator), std::move(sleep));
}

}  // namespace tovik::artefact
