// Windows implementation of the launcher's own files and their locks.
#include <windows.h>

#include <vector>

#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/windows_native.h"

namespace tovik::platform {
namespace {

using native::extended_path;
using native::last_error;
using native::os_error;

}  // namespace

namespace {

// 0, or the system's error code.
DWORD take_lock(HANDLE file, LockMode mode, bool wait) {
    OVERLAPPED whole{};
    const DWORD flags =
        (mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return ::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole) ? 0 : ::GetLastError();
}

}  // namespace

Result<FileLock> lock_file(const Path& path, LockMode mode) {
    auto handle = open_own_file(path, true);
    if (!handle) return handle.error();
    HANDLE file = native::raw(*handle);
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the holder. (Pruning
    // renames a version aside first, which fails while a file in it is open,
    // so this lock never belongs to a removed file.)
    if (DWORD code = take_lock(file, mode, true); code != 0) return os_error(code);
    return FileLock(std::move(*handle));
}

Result<std::optional<FileLock>> try_lock_file(const Path& path, bool create_missing) {
    auto handle = open_own_file(path, create_missing);
    if (!handle) return handle.error();
    HANDLE file = native::raw(*handle);
    if (DWORD code = take_lock(file, LockMode::exclusive, false); code != 0) {
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
        return os_error(code);
    }
    return std::optional<FileLock>(FileLock(std::move(*handle)));
}

bool open_files_pin_directories() { return true; }

// ---- the launcher's own files in the cache ------------------------------

namespace {

// A security descriptor whose access list grants the current user alone
// full access, not inherited from the directory: the cache may lie where
// others may read (a path given with -c).
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE opened = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) return;
        const OwnedHandle token = native::own(opened);
        DWORD size = 0;
        ::GetTokenInformation(opened, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool have_user =
            size != 0 && ::GetTokenInformation(opened, TokenUser, user_.data(), size, &size) != 0;
        if (!have_user) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        ready_ = true;
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    // Nothing where it could not be built (the directory's rules then apply).
    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

}  // namespace

Result<OwnedHandle> open_own_file(const Path& path, bool create_missing) {
    static OwnerOnlySecurity security;
    const std::wstring name = extended_path(path);
    // A few rounds: whatever stands in the way is removed, and someone may
    // put something there again in between.
    for (int round = 0; round < 4; ++round) {
        // A reparse point (symbolic link, junction) is opened as itself, so
        // it is never followed; it is recognised and replaced below.
        OwnedHandle file =
            native::own(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      security.attributes(), create_missing ? OPEN_ALWAYS : OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) {
            const DWORD code = ::GetLastError();
            // A directory, or a link to one, opens only with backup semantics.
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                return os_error(code);
            if (!::RemoveDirectoryW(name.c_str()) && !::DeleteFileW(name.c_str())) return last_error();
            if (!create_missing) return os_error(ERROR_FILE_NOT_FOUND);
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(native::raw(file), &info)) return last_error();
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
            ::GetFileType(native::raw(file)) == FILE_TYPE_DISK)
            return file;
        // A link stands there: removed as itself through this handle, when
        // it closes.
        FILE_DISPOSITION_INFO dispose{TRUE};
        const bool removed = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                             ::SetFileInformationByHandle(native::raw(file), FileDispositionInfo, &dispose,
                                                          sizeof dispose) != 0;
        const DWORD code = removed ? 0 : ::GetLastError();
        (void)file.close();
        if (!removed) {
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return os_error(ERROR_DIRECTORY);
            return os_error(code);
        }
        if (!create_missing) return os_error(ERROR_FILE_NOT_FOUND);
    }
    return os_error(ERROR_SHARING_VIOLATION);
}

Status touch_own_file(const Path& path, Durability durability) {
    auto handle = open_own_file(path, true);
    if (!handle) return handle.error();
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(native::raw(*handle), nullptr, nullptr, &now)) return last_error();
    if (durability == Durability::cached) return success();
    if (!::FlushFileBuffers(native::raw(*handle))) return last_error();
    return sync_directory(path.has_parent_path() ? path.parent_path() : Path(L"."));
}

}  // namespace tovik::platform
