// POSIX implementation of the owned handle: files and sockets alike are
// descriptors.
#include <unistd.h>

#include "platform/handle.h"

namespace tovik::platform {

void close_handle(std::intptr_t value, HandleKind) {
    // Not retried on EINTR: the descriptor is released either way on Linux,
    // and a retry could close one another thread has just been given.
    if (value >= 0) ::close(static_cast<int>(value));
}

}  // namespace tovik::platform
