// A byte stream over bytes in memory, handing out at most `step` bytes a
// read (small steps make readers refill often), optionally failing once
// the bytes are used up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "http/http.h"

namespace tovik::test {

class MemoryStream : public ByteStream {
public:
    MemoryStream(std::string bytes, std::size_t step, std::optional<ChainedError> fail_at_end = std::nullopt)
        : bytes_(std::move(bytes)), step_(step), fail_(std::move(fail_at_end)) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, step_, bytes_.size() - pos_});
        if (n == 0 && fail_) return *fail_;
        std::copy_n(bytes_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t step_, pos_ = 0;
    std::optional<ChainedError> fail_;
};

}  // namespace tovik::test
