// POSIX implementation of the console services.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/os_error.h"
#include "platform/console.h"
#include "platform/posix_internal.h"

namespace tovik::platform {

namespace {

using posix::write_all;

}  // namespace

Status write_stdout(std::string_view text) {
    std::lock_guard<std::mutex> guard(stdout_lock());
    const int error = write_all(1, text);
    if (error == 0) return success();
    return ChainedError("failed to write to standard output: " + errno_error(error).message(),
                        error == EPIPE ? ErrorKind::output_closed : ErrorKind::output_failed);
}

bool write_stderr(std::string_view text) { return write_all(2, text) == 0; }

Result<std::string> read_stdin() {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return errno_error(errno);
        }
    }
}

bool stdin_is_terminal() { return ::isatty(0) == 1; }

std::string_view end_of_input_keys() { return "Ctrl-D"; }

bool stderr_is_terminal() { return ::isatty(2) == 1; }

// Terminals here take escape sequences; TERM=dumb is the caller's to check.
bool stderr_moves_cursor() { return true; }

std::optional<int> stderr_columns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return static_cast<int>(size.ws_col);
    return std::nullopt;
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one; without a
        // null device a directory still holds the place (writes to it fail).
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void init_process() {
    // A closed pipe on standard output is a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGCHLD ignored (as some callers leave it) the system reaps our
    // children itself and waiting for the server fails.
    ::signal(SIGCHLD, SIG_DFL);
}

}  // namespace tovik::platform
