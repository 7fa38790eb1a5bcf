// POSIX implementation of the owned handle: files and sockets alike are
// descriptors.
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "platform/handle.h"

namespace tovik::platform {

const bool OwnedHandle::null_is_none = false;

Status close_handle(std::intptr_t value, HandleKind) {
    if (value == no_handle) return success();
    // Not retried on EINTR: the descriptor is released either way on Linux,
    // and a retry could close one another thread has just been given.
    if (::close(static_cast<int>(value)) != 0 && errno != EINTR) return errno_error(errno);
    return success();
}

}  // namespace tovik::platform
