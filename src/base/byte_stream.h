// A pull-style byte stream: the caller asks for bytes when it wants them.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace tovik {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads up to `size` bytes into `buffer`; 0 means the end of the stream.
    // A read that receives nothing for the agent's read timeout fails with
    // an error of kind ErrorKind::timeout.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

}  // namespace tovik
