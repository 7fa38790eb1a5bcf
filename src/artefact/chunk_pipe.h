// Streams handed out in chunks by a thread of their own, a few buffers ahead
// of the reader.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"

namespace tovik::artefact {

// Fills a buffer with the next bytes of the stream; 0 at the end.
using FillFunction = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Hands out the stream in chunks. `fill` runs on a thread of its own, a few
// buffers ahead of the reader, so that receiving and decompressing overlap
// with writing files; memory stays at those few buffers. `work` names what
// the thread does ("decompression", "download") in the errors it reports.
class ChunkPipe {
public:
    explicit ChunkPipe(FillFunction fill, std::string_view work = "decompression");
    // Stops the filling thread (after its current fill) and waits for it.
    ~ChunkPipe();
    ChunkPipe(const ChunkPipe&) = delete;
    ChunkPipe& operator=(const ChunkPipe&) = delete;

    // The next chunk, valid until the next call; empty at the end.
    [[nodiscard]] Result<std::span<const char>> next();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A byte stream read ahead of its reader on a thread of its own (through a
// ChunkPipe), so that receiving overlaps with decompressing.
class ReadAheadStream final : public ByteStream {
public:
    // `source` must outlive this stream.
    explicit ReadAheadStream(ByteStream& source);
    [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

private:
    ChunkPipe pipe_;
    std::span<const char> chunk_;
    bool ended_ = false;
};

}  // namespace tovik::artefact
