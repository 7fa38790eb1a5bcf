// The parts of the console services both hosts share.
#include "platform/console.h"

namespace tovik::platform {

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace tovik::platform
