#include "artefact/zstd_decoder.h"

#include <string>

namespace tovik::artefact {

Result<std::unique_ptr<ZstdDecoder>> ZstdDecoder::create(ByteStream& source) {
    auto api = zstd::api();
    if (!api) return api.error();
    const zstd::Api& z = **api;
    ZSTD_DStream* stream = z.ZSTD_createDStream();
    if (stream == nullptr) return ChainedError("Unable to create the zstd decoder: out of memory");
    std::size_t init = z.ZSTD_initDStream(stream);
    if (z.ZSTD_isError(init)) {
        std::string text = z.ZSTD_getErrorName(init);
        z.ZSTD_freeDStream(stream);
        return ChainedError(text);
    }
    return std::unique_ptr<ZstdDecoder>(new ZstdDecoder(z, stream, source));
}

ZstdDecoder::ZstdDecoder(const zstd::Api& api, ZSTD_DStream* stream, ByteStream& source)
    : api_(api), stream_(stream), source_(source), input_(api.ZSTD_DStreamInSize()) {}

ZstdDecoder::~ZstdDecoder() { api_.ZSTD_freeDStream(stream_); }

Result<std::size_t> ZstdDecoder::read(char* buffer, std::size_t size) {
    ZSTD_outBuffer out{buffer, size, 0};
    while (out.pos < out.size) {
        if (in_.pos == in_.size && !may_hold_more_) {
            if (source_ended_) break;
            auto got = source_.read(input_.data(), input_.size());
            if (!got) return got.error();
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
        may_hold_more_ = out.pos == out.size;
    }
    return out.pos;
}

}  // namespace tovik::artefact
