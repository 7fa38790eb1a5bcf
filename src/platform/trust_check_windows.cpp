// Windows implementation of the trust check: owners and access lists, read
// through a handle opened without following reparse points.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/trust_check.h"
#include "platform/windows_native.h"

namespace tovik::platform {
namespace {

using native::extended_path;
using native::last_error;
using native::os_error;
using native::own;
using native::raw;
using native::share_all;

// Rights with which another principal could place or change what is
// there: write or add a file, append or add a folder, delete an entry of a
// folder, change the access list or the owner.
constexpr ACCESS_MASK write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

// The user of the process token, read once.
class CurrentUser {
public:
    CurrentUser() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        const OwnedHandle owned = own(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer_.resize(size);
        if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer_.data(), size, &size))
            buffer_.clear();
    }
    PSID sid() const {
        return buffer_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid;
    }

private:
    std::vector<unsigned char> buffer_;
};

PSID current_user() {
    static const CurrentUser user;
    return user.sid();
}

// The user, the system and the administrators.
bool trusted_owner(PSID sid) {
    PSID user = current_user();
    return (user != nullptr && ::EqualSid(sid, user)) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Principals whose rights are no other user's: the trusted owners, and the
// placeholders that stand for the owner (CREATOR OWNER, OWNER RIGHTS).
bool trusted_grantee(PSID sid) {
    return trusted_owner(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

std::string sid_text(PSID sid) {
    if (::IsWellKnownSid(sid, WinWorldSid)) return "Everyone";
    if (::IsWellKnownSid(sid, WinAuthenticatedUserSid)) return "Authenticated Users";
    if (::IsWellKnownSid(sid, WinBuiltinUsersSid)) return "Users";
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return "an unreadable SID";
    std::string copy = text;
    ::LocalFree(text);
    return copy;
}

// Why the rule refuses the object open at `handle` (READ_CONTROL), or
// nothing.
Result<std::optional<std::string>> distrust(HANDLE handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code =
        ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return os_error(code);
    std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
    if (owner == nullptr || !trusted_owner(owner))
        return std::optional<std::string>("it belongs to another user (" +
                                          (owner ? sid_text(owner) : std::string("no owner")) + ")");
    // No access list at all grants everyone everything.
    if (dacl == nullptr) return std::optional<std::string>("it has no access list, so everyone may write it");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) return last_error();
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Entries that only pass on to new children say nothing of this one;
        // denials only take rights away.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        // Both types start with the same header, mask and SID.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID grantee = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & write_rights) != 0 && !trusted_grantee(grantee))
            return std::optional<std::string>("its access list lets another user write it (" +
                                              sid_text(grantee) + ")");
    }
    return std::optional<std::string>();
}

// Opens `path` to read its security and attributes; with `follow` false a
// reparse point is opened as itself. An invalid handle where nothing is
// there.
Result<OwnedHandle> open_for_check(const Path& path, bool follow) {
    const std::wstring name = extended_path(path);
    OwnedHandle handle = own(
        ::CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!handle.valid()) {
        const DWORD code = ::GetLastError();
        if (is_missing(code)) return OwnedHandle();
        return os_error(code).with_context("Unable to check " + path_display(path));
    }
    return handle;
}

Result<std::optional<Untrusted>> check_open(const Path& path, HANDLE handle, const std::string& what) {
    auto reason = distrust(handle);
    if (!reason) return reason.error().with_context("Unable to check " + path_display(path));
    if (*reason) return std::optional<Untrusted>(Untrusted{path, what + **reason});
    return std::optional<Untrusted>();
}

// Checks the entry at `path`; a reparse point is checked itself, then what
// it leads to. Sets `exists` to whether there is anything there.
Result<std::optional<Untrusted>> check_entry(const Path& path, bool follow_top, bool& exists) {
    auto handle = open_for_check(path, follow_top);
    if (!handle) return handle.error();
    exists = handle->valid();
    if (!exists) return std::optional<Untrusted>();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw(*handle), &info))
        return last_error().with_context("Unable to check " + path_display(path));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return check_open(path, raw(*handle), "");
    auto link = check_open(path, raw(*handle), "it is a link and ");
    if (!link || *link) return link;
    handle = open_for_check(path, true);
    if (!handle) return handle.error();
    exists = handle->valid();
    if (!exists) return std::optional<Untrusted>();
    return check_open(path, raw(*handle), "");
}

// The path without the extended-length prefix, so that a final name beyond
// 260 characters compares with the same path written plainly.
Path without_extended_prefix(const Path& path) {
    const std::wstring& text = path.native();
    if (text.rfind(LR"(\\?\UNC\)", 0) == 0) return Path(L"\\\\" + text.substr(8));
    if (text.rfind(LR"(\\?\)", 0) == 0) return Path(text.substr(4));
    return path;
}

}  // namespace

Result<std::optional<Untrusted>> find_untrusted(const Path& top, const Path& target) {
    const Path below = without_extended_prefix(target).lexically_relative(without_extended_prefix(top));
    if (below.empty() || *below.begin() == "..")
        return ChainedError(path_display(target) + " does not lie below " + path_display(top));
    bool exists = false;
    auto found = check_entry(top, true, exists);
    if (!found || *found || !exists) return found;
    Path current = top;
    for (const Path& name : below) {
        if (name.empty() || name == ".") continue;
        current /= name;
        found = check_entry(current, false, exists);
        if (!found || *found || !exists) return found;
    }
    return std::optional<Untrusted>();
}

Result<TrustedRead> read_trusted_file(const Path& path, std::size_t size_limit) {
    const ChainedError not_regular(path_display(path) + " is not a regular file");
    const std::wstring name = extended_path(path);
    OwnedHandle file =
        own(::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL, share_all, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return last_error().with_kind(ErrorKind::not_opened);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw(file), &info)) return last_error();
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        ::GetFileType(raw(file)) != FILE_TYPE_DISK)
        return not_regular;
    TrustedRead read;
    auto reason = distrust(raw(file));
    if (!reason) return reason.error();
    if (*reason) {
        read.untrusted = Untrusted{path, std::move(**reason)};
        return read;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const ChainedError too_large(
        path_display(path) + " is larger than " + std::to_string(size_limit) + " bytes",
        ErrorKind::too_large);
    if (size > size_limit) return too_large;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(raw(file), buffer, sizeof buffer, &got, nullptr)) return last_error();
        if (got == 0) break;
        read.content.append(buffer, got);
        if (read.content.size() > size_limit) return too_large;
    }
    return read;
}

}  // namespace tovik::platform
