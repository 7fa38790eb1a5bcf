// Windows implementation of the owned handle.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/handle.h"

namespace tovik::platform {

void close_handle(std::intptr_t value, HandleKind kind) {
    if (value == -1) return;
    if (kind == HandleKind::socket)
        ::closesocket(static_cast<SOCKET>(value));
    else
        ::CloseHandle(reinterpret_cast<HANDLE>(value));
}

}  // namespace tovik::platform
