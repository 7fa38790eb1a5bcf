// A system handle with one owner: a file descriptor or socket on POSIX, a
// HANDLE or SOCKET on Windows. Every handle the launcher opens is held in
// one of these from the moment it is opened. Implemented by
// handle_posix.cpp and handle_windows.cpp (the closing).
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"

namespace tovik::platform {

// What closes the handle: on Windows a socket is closed by another call
// than a file.
enum class HandleKind { file, socket };

// The value that stands for no handle. On Windows it is also
// INVALID_HANDLE_VALUE and INVALID_SOCKET as integers, and the null handle
// some calls return on failure is taken as this value.
inline constexpr std::intptr_t no_handle = -1;

// Closes `value` as a handle of `kind`; no_handle is nothing to close. The
// error is the system's.
Status close_handle(std::intptr_t value, HandleKind kind);

// Owns one handle: closes it when destroyed or given another, passes it on
// when moved, and is never copied.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(std::intptr_t value, HandleKind kind = HandleKind::file)
        : value_(normal(value)), kind_(kind) {}
    OwnedHandle(OwnedHandle&& other) noexcept : value_(other.release()), kind_(other.kind_) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            (void)close();
            value_ = other.release();
            kind_ = other.kind_;
        }
        return *this;
    }
    ~OwnedHandle() { (void)close(); }

    std::intptr_t get() const { return value_; }
    bool valid() const { return value_ != no_handle; }

    // Gives the handle up unclosed: whoever takes it closes it.
    [[nodiscard]] std::intptr_t release() { return std::exchange(value_, no_handle); }

    // Closes it now, for the caller who must know whether that worked (the
    // last write to a file may fail only there). No handle is left either
    // way; closing no handle is success.
    [[nodiscard]] Status close() { return close_handle(release(), kind_); }

private:
    static std::intptr_t normal(std::intptr_t value) {
        return value == 0 && null_is_none ? no_handle : value;
    }
    // Whether 0 is no handle: on Windows, never on POSIX (standard input).
    static const bool null_is_none;

    std::intptr_t value_ = no_handle;
    HandleKind kind_ = HandleKind::file;
};

}  // namespace tovik::platform
