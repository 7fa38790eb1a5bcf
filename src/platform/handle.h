// A system handle with one owner: a file descriptor or socket on POSIX, a
// HANDLE or SOCKET on Windows. Implemented by handle_posix.cpp and
// handle_windows.cpp (the closing).
#pragma once

#include <cstdint>
#include <utility>

namespace tovik::platform {

// What closes the handle: on Windows a socket is closed by another call
// than a file.
enum class HandleKind { file, socket };

// Closes `value` as a handle of `kind`; -1 is no handle.
void close_handle(std::intptr_t value, HandleKind kind);

// Owns one handle: closes it when destroyed or given another, passes it on
// when moved, and is never copied. -1 is no handle (on Windows it is also
// INVALID_HANDLE_VALUE and INVALID_SOCKET as integers).
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(std::intptr_t value, HandleKind kind = HandleKind::file)
        : value_(value), kind_(kind) {}
    OwnedHandle(OwnedHandle&& other) noexcept : value_(std::exchange(other.value_, -1)), kind_(other.kind_) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            close_handle(value_, kind_);
            value_ = std::exchange(other.value_, -1);
            kind_ = other.kind_;
        }
        return *this;
    }
    ~OwnedHandle() { close_handle(value_, kind_); }

    std::intptr_t get() const { return value_; }

private:
    std::intptr_t value_ = -1;
    HandleKind kind_ = HandleKind::file;
};

}  // namespace tovik::platform
