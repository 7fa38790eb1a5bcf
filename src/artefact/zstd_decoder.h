// Streaming zstd decompression of a byte stream, pulled by the reader.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artefact/zstd_api.h"
#include "base/error.h"
#include "http/http.h"

namespace tovik::artefact {

class ZstdDecoder {
public:
    // A decoder reading compressed bytes from `source` through one input
    // buffer of the library's recommended size. The error is the library's
    // (it cannot be loaded, or the decoder cannot be set up).
    // `content_type`: what the source's sender called it, for the error of
    // a source that does not begin like a zstd frame.
    [[nodiscard]] static Result<std::unique_ptr<ZstdDecoder>> create(ByteStream& source,
                                                                     std::string content_type = {});
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    // Fills `buffer` with decompressed bytes as far as the source allows;
    // 0 means the end. A source that ends inside a frame (or carries no
    // frame at all) is the error "incomplete frame". One that does not begin
    // like a zstd frame (a page of a proxy or a captive portal, say) fails
    // naming its content type and its first bytes.
    [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size);

private:
    ZstdDecoder(const zstd::Api& api, ZSTD_DStream* stream, ByteStream& source, std::string content_type);
    // The error for a source whose first bytes are not a zstd frame's;
    // nothing when they are, or may still become one.
    std::optional<ChainedError> not_an_archive(bool ended) const;

    const zstd::Api& api_;
    ZSTD_DStream* stream_;
    ByteStream& source_;
    std::vector<char> input_;
    std::string content_type_;
    std::string first_bytes_;  // the source's first few bytes
    bool checked_ = false;     // the first bytes were found to begin a frame
    ZSTD_inBuffer in_{nullptr, 0, 0};
    // The decoder's last answer: 0 once a frame is complete and flushed.
    std::size_t last_result_ = 1;
    // The output was filled completely, so the decoder may hold more.
    bool may_hold_more_ = false;
    bool source_ended_ = false;
};

}  // namespace tovik::artefact
