// What the POSIX implementation files share. Included by *_posix.cpp only.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace tovik::platform::posix {

// Writes the whole text; 0, or the errno of the failure. A descriptor our
// caller left non-blocking is waited for rather than failed.
inline int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return errno;
        }
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Reads `fd` to its end onto `into`, or until `into` holds more than
// `limit` bytes (the caller tells a file too large by that); 0, or the
// errno of the failure.
inline int read_all(int fd, std::string& into, std::size_t limit) {
    char buffer[8192];
    while (into.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace tovik::platform::posix
