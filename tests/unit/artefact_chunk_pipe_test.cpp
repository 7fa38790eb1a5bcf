// The read-ahead threads of a download: an exception escaping the work of
// such a thread comes back to the reader as an error naming that work.
#include <gtest/gtest.h>

#include <stdexcept>

#include "artefact/chunk_pipe.h"

namespace tovik::artefact {
namespace {

class ThrowingStream final : public ByteStream {
public:
    Result<std::size_t> read(char*, std::size_t) override { throw std::runtime_error("no memory left"); }
};

TEST(ChunkPipe, AnExceptionInTheThreadNamesItsWork) {
    ChunkPipe decompression(
        [](char*, std::size_t) -> Result<std::size_t> { throw std::runtime_error("bad"); });
    auto chunk = decompression.next();
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().message(), "decompression failed: bad");

    ThrowingStream network;
    ReadAheadStream received(network);
    char buffer[16];
    auto got = received.read(buffer, sizeof buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "download failed: no memory left");
}

}  // namespace
}  // namespace tovik::artefact
