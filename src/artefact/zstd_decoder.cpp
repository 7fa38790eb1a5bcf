/*
 * Turns a pulled stream of compressed bytes into a pulled stream of plain ones. create() prepares
 * the library's stream; read() then alternates between refilling the input buffer and letting the
 * library decompress into the caller's buffer. The first bytes received are kept and tested before
 * the library sees them, so that a web page in place of an archive gets an error quoting it. Input
 * position, last result and end flag persist between reads, so an archive can be taken in many
 * small pieces.
 */
#include "artefact/zstd_decoder.h"

#include <algorithm>
#include <string>

namespace tovik::artefact {

namespace {

constexpr std::size_t bytes_shown = 64;
constexpr std::size_t magic_size = 4;

// A zstd frame (28 B5 2F FD) or a skippable frame (5? 2A 4D 18).
bool begins_a_frame(std::string_view bytes) {
    // The cast matters where char is signed: byte 0xB5 would otherwise compare as a negative
    // number. The caller must pass at least four bytes.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (at(0) == 0x28 && at(1) == 0xB5 && at(2) == 0x2F && at(3) == 0xFD) return true;
    return (at(0) & 0xF0) == 0x50 && at(1) == 0x2A && at(2) == 0x4D && at(3) == 0x18;
}

// Bytes from outside as printable text: ASCII as it is, the rest as \xNN.
std::string escaped(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so that a literal "\x41" in the input cannot be
        // mistaken for an escaped byte.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<ZstdDecoder>> ZstdDecoder::create(ByteStream& source, std::string content_type) {
    auto api = zstd::api();
    if (!api) return api.error();
    const zstd::Api& z = **api;
    ZSTD_DStream* stream = z.ZSTD_createDStream();
    if (stream == nullptr) return ChainedError("Unable to create the zstd decoder: out of memory");
    std::size_t init = z.ZSTD_initDStream(stream);
    if (z.ZSTD_isError(init)) {
        std::string text = z.ZSTD_getErrorName(init);
        // No ZstdDecoder owns the stream yet, so its destructor cannot free it on this path.
        z.ZSTD_freeDStream(stream);
        return ChainedError(text);
    }
    return std::unique_ptr<ZstdDecoder>(new ZstdDecoder(z, stream, source, std::move(content_type)));
}

ZstdDecoder::ZstdDecoder(const zstd::Api& api, ZSTD_DStream* stream, ByteStream& source,
                         std::string content_type)
    : api_(api),
      stream_(stream),
      source_(source),
      input_(api.ZSTD_DStreamInSize()),
      content_type_(std::move(content_type)) {}

std::optional<ChainedError> ZstdDecoder::not_an_archive(bool ended) const {
    if (checked_) return std::nullopt;
    if (first_bytes_.size() >= magic_size && begins_a_frame(first_bytes_)) return std::nullopt;
    // Too few bytes decide nothing while more may come: a first read of 2 bytes passes, but the
    // same 2 bytes at the end of the source are an error.
    if (first_bytes_.size() < magic_size && !ended) return std::nullopt;
    std::string what = "the answer is not a zstd archive";
    what += content_type_.empty() ? " (no Content-Type)" : " (Content-Type: " + escaped(content_type_) + ")";
    what += first_bytes_.empty()
                ? ": it is empty"
                : ": it begins with \"" + escaped(first_bytes_.substr(0, bytes_shown)) + "\"";
    return ChainedError(what).with_hint(
        "a proxy or a captive portal may have answered in the repository's place: open the download's URL in "
        "a browser to see that page (a sign-in, a notice to accept), or ask the network's administrators");
}

ZstdDecoder::~ZstdDecoder() { api_.ZSTD_freeDStream(stream_); }

Result<std::size_t> ZstdDecoder::read(char* buffer, std::size_t size) {
    ZSTD_outBuffer out{buffer, size, 0};
    while (out.pos < out.size) {
        // The input buffer is refilled only when it is used up and the library has nothing left to
        // flush, because in_ points into it.
        if (in_.pos == in_.size && !may_hold_more_) {
            // Once the end was seen, later calls return 0 without asking the source again.
            if (source_ended_) break;
            auto got = source_.read(input_.data(), input_.size());
            if (!got) return got.error();
            if (first_bytes_.size() < bytes_shown)
                first_bytes_.append(input_.data(), std::min(*got, bytes_shown - first_bytes_.size()));
            if (auto wrong = not_an_archive(*got == 0)) return *wrong;
            checked_ = checked_ || first_bytes_.size() >= magic_size;
            if (*got == 0) {
                source_ended_ = true;
                // The library does not tell a cut-off stream from a short
                // one; only a completed last frame says the archive is whole.
                if (last_result_ != 0) return ChainedError("incomplete frame");
                break;
            }
            in_ = ZSTD_inBuffer{input_.data(), *got, 0};
        }
        const std::size_t in_before = in_.pos, out_before = out.pos;
        std::size_t result = api_.ZSTD_decompressStream(stream_, &out, &in_);
        if (api_.ZSTD_isError(result)) return ChainedError(api_.ZSTD_getErrorName(result));
        // A call that moves nothing (asked whether a full output buffer
        // held more) answers for a next frame that has not begun: the state
        // of the last frame stands.
        if (in_.pos != in_before || out.pos != out_before) last_result_ = result;
        // If the library fills a 100-byte buffer exactly, the next read() calls it again before
        // fetching input; once it leaves room in the output, the flag clears and the source is
        // asked.
        may_hold_more_ = out.pos == out.size;
    }
    return out.pos;
}

}  // namespace tovik::artefact
