/*
 * Reads a response's body and headers for callers and words the error for an unwelcome status. The
 * body is a stream that can be taken once: text, json_text and json all draw on take_body, so
 * whichever runs first uses it up and a later call gets an error, not an empty string.
 */
#include "base/ascii.h"
#include "base/utf8.h"
#include "http/http.h"
#include "json/json_reader.h"
#include "settings/url_credentials.h"

namespace tovik::http {
namespace {

constexpr std::size_t text_limit = 10 * 1024 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

class ConsumedBody final : public ByteStream {
public:
    Result<std::size_t> read(char*, std::size_t) override {
        return ChainedError("the response body was already consumed");
    }
};

// The whole body; more than `limit` bytes is a read failure.
Result<std::string> read_all(ByteStream& stream, std::optional<std::size_t> limit) {
    // The buffer grows by a chunk before each read and is cut to the bytes received at the end. A
    // body of exactly `limit` bytes passes; one byte more fails the read instead of truncating it.
    std::string out;
    std::size_t used = 0;
    for (;;) {
        out.resize(used + read_chunk);
        auto n = stream.read(out.data() + used, read_chunk);
        if (!n) return n.error();
        if (*n == 0) break;
        used += *n;
        if (limit && used > *limit)
            return ChainedError("response body is larger than " + std::to_string(*limit) + " bytes");
    }
    out.resize(used);
    return out;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    // With repeated headers the first one wins. A header present with an empty value gives an
    // empty string, not nullopt.
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name)) return value;
    return std::nullopt;
}

std::unique_ptr<ByteStream> Response::take_body() {
    if (!body) return std::make_unique<ConsumedBody>();
    // Moving the pointer out leaves `body` null, which is how the next call knows it was consumed.
    return std::move(body);
}

Result<std::string> Response::text() {
    auto stream = take_body();
    auto bytes = read_all(*stream, text_limit);
    if (!bytes) return bytes.error();
    if (is_valid_utf8(*bytes)) return std::move(bytes.value());
    return lossy_utf8(*bytes);
}

Result<std::string> Response::json_text() {
    auto stream = take_body();
    // Bounded like text(): a peer that never ends its body must not take
    // all memory.
    auto bytes = read_all(*stream, text_limit);
    if (!bytes) {
        const ChainedError& error = bytes.error();
        // A timeout keeps its kind, so callers can still tell it from other read failures.
        if (error.has_kind(ErrorKind::timeout)) return ChainedError(error.message(), ErrorKind::timeout);
        return ChainedError("Failed to read JSON: " + error.message());
    }
    return bytes;
}

Result<nlohmann::json> Response::json() {
    auto text = json_text();
    if (!text) return text.error();
    return read_json(*text);
}

ChainedError status_error(const Response& response) {
    std::string message =
        settings::shown_url(response.url) + ": status code " + std::to_string(response.status);
    if (response.redirected) message += " (redirected from " + settings::shown_url(response.first_url) + ")";
    return ChainedError(std::move(message));
}

}  // namespace tovik::http
