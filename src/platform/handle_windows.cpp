// Windows implementation of the owned handle.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/handle.h"
#include "platform/windows_native.h"

namespace tovik::platform {

// Calls that open a process, a token or a snapshot give null on failure;
// null is never a handle.
const bool OwnedHandle::null_is_none = true;

Status close_handle(std::intptr_t value, HandleKind kind) {
    if (value == no_handle) return success();
    if (kind == HandleKind::socket) {
        if (::closesocket(static_cast<SOCKET>(value)) != 0) return native::os_error(::WSAGetLastError());
    } else if (!::CloseHandle(reinterpret_cast<HANDLE>(value))) {
        return native::last_error();
    }
    return success();
}

}  // namespace tovik::platform
