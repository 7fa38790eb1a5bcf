#include "artefact/chunk_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovik::artefact {

namespace {
// Each pipe holds chunk_count chunks, and a fetch has two pipes: with three
// fetches at once these buffers are a large part of the launcher's memory.
// One chunk matches one network read and one decoder output block.
constexpr std::size_t chunk_count = 4;
constexpr std::size_t chunk_size = 128 * 1024;
}  // namespace

struct ChunkPipe::State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<char>> buffers;
    std::deque<std::size_t> free;
    struct Filled {
        std::size_t index;
        std::size_t size;
    };
    std::deque<Filled> ready;
    std::optional<ChainedError> error;
    std::optional<std::size_t> held;  // the buffer the reader has now
    bool stop = false;
    bool finished = false;  // the reader has seen the end
    std::thread filler;
};

namespace {

void fill_loop(ChunkPipe::State& state, const FillFunction& fill, const std::string& work) {
    for (;;) {
        std::size_t index;
        {
            std::unique_lock guard(state.lock);
            state.changed.wait(guard, [&] { return state.stop || !state.free.empty(); });
            if (state.stop) return;
            index = state.free.front();
            state.free.pop_front();
        }
        std::optional<Result<std::size_t>> got;
        try {
            got.emplace(fill(state.buffers[index].data(), state.buffers[index].size()));
        } catch (const std::exception& e) {
            got.emplace(ChainedError(work + " failed: " + e.what()));
        } catch (...) {
            got.emplace(ChainedError(work + " failed"));
        }
        std::lock_guard guard(state.lock);
        if (!got->ok()) {
            state.error = got->error();
            state.changed.notify_all();
            return;
        }
        state.ready.push_back({index, got->value()});
        state.changed.notify_all();
        if (got->value() == 0) return;
    }
}

}  // namespace

ChunkPipe::ChunkPipe(FillFunction fill, std::string_view work) : state_(std::make_shared<State>()) {
    state_->buffers.assign(chunk_count, std::vector<char>(chunk_size));
    for (std::size_t i = 0; i < chunk_count; ++i) state_->free.push_back(i);
    try {
        state_->filler = std::thread([state = state_.get(), fill = std::move(fill),
                                      name = std::string(work)] { fill_loop(*state, fill, name); });
    } catch (const std::exception& e) {
        state_->error = ChainedError("Unable to start the " + std::string(work) + " thread: " + e.what());
    }
}

ChunkPipe::~ChunkPipe() {
    {
        std::lock_guard guard(state_->lock);
        state_->stop = true;
    }
    state_->changed.notify_all();
    // The fill function refers to the decoder and the body, which the owner
    // releases after this: the thread must be gone first.
    if (state_->filler.joinable()) state_->filler.join();
}

Result<std::span<const char>> ChunkPipe::next() {
    State& s = *state_;
    std::unique_lock guard(s.lock);
    if (s.held) {
        s.free.push_back(*s.held);
        s.held.reset();
        s.changed.notify_all();
    }
    if (s.finished) return std::span<const char>();
    s.changed.wait(guard, [&] { return !s.ready.empty() || s.error.has_value(); });
    // Chunks filled before a failure are still delivered in order.
    if (s.ready.empty()) return *s.error;
    State::Filled chunk = s.ready.front();
    s.ready.pop_front();
    if (chunk.size == 0) {
        s.finished = true;
        s.free.push_back(chunk.index);
        return std::span<const char>();
    }
    s.held = chunk.index;
    return std::span<const char>(s.buffers[chunk.index].data(), chunk.size);
}

namespace {

// Network reads deliver a few kilobytes at a time; gathering them into whole
// chunks keeps the hand-overs between threads few.
FillFunction gather_from(ByteStream& source) {
    return [&source](char* buffer, std::size_t size) -> Result<std::size_t> {
        std::size_t filled = 0;
        while (filled < size) {
            auto got = source.read(buffer + filled, size - filled);
            if (!got) return got.error();
            if (*got == 0) break;
            filled += *got;
        }
        return filled;
    };
}

}  // namespace

ReadAheadStream::ReadAheadStream(ByteStream& source) : pipe_(gather_from(source), "download") {}

Result<std::size_t> ReadAheadStream::read(char* buffer, std::size_t size) {
    if (chunk_.empty() && !ended_) {
        auto next = pipe_.next();
        if (!next) return next.error();
        chunk_ = *next;
        ended_ = chunk_.empty();
    }
    std::size_t n = std::min(size, chunk_.size());
    std::copy_n(chunk_.data(), n, buffer);
    chunk_ = chunk_.subspan(n);
    return n;
}

}  // namespace tovik::artefact
