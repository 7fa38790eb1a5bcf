// Windows implementation of the trust check: owners and access lists, read
// through a handle opened without following reparse points.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/host.h"
#include "platform/trust_check.h"
#include "platform/trust_check_host.h"
#include "platform/windows_native.h"

namespace tovik::platform {
namespace {

using native::extended_path;
using native::last_error;
using native::os_error;
using native::own;
using native::raw;
using native::share_all;

// Rights with which another principal could change an entry or take its
// name: write or append to a file, delete or rename it, change its access
// list or its owner.
constexpr ACCESS_MASK entry_rights =
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;
// In a directory, FILE_WRITE_DATA adds files and FILE_APPEND_DATA adds
// folders. Adding a folder is what users may do at a drive root; it leaves
// our entries alone, like a sticky directory. Deleting children deletes
// or renames ours.
constexpr ACCESS_MASK directory_rights =
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_DELETE_CHILD;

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

// The service that owns the system's own folders (the drive root, Windows,
// Program Files); only the system acts as it.
bool is_trusted_installer(PSID sid) {
    static const std::unique_ptr<void, decltype(&::LocalFree)> installer = [] {
        PSID parsed = nullptr;
        ::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &parsed);
        return std::unique_ptr<void, decltype(&::LocalFree)>(parsed, &::LocalFree);
    }();
    return installer != nullptr && ::EqualSid(sid, installer.get());
}

// The user, the system and the administrators.
bool trusted_owner(PSID sid) {
    PSID user = current_user();
    return (user != nullptr && ::EqualSid(sid, user)) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_trusted_installer(sid);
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

// What the owner and the access list of the object open at `handle`
// (READ_CONTROL) say: the owner when it is not trusted, and why others
// could change the object.
struct Distrust {
    std::optional<std::string> owner;
    std::optional<std::string> writers;
};

Result<Distrust> distrust(HANDLE handle, bool directory) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code =
        ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return os_error(code);
    std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
    Distrust found;
    if (owner == nullptr || !trusted_owner(owner))
        found.owner = owner ? sid_text(owner) : std::string("no owner");
    // No access list at all grants everyone everything.
    if (dacl == nullptr) {
        found.writers = "it has no access list, so everyone may write it";
        return found;
    }
    const ACCESS_MASK refused = directory ? directory_rights : entry_rights;
    for (DWORD i = 0; i < dacl->AceCount && !found.writers; ++i) {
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
        const ACCESS_MASK granted = allowed->Mask & refused;
        if (granted == 0 || trusted_grantee(grantee)) continue;
        const std::string who = " (" + sid_text(grantee) + ")";
        if ((granted & ~(DELETE | FILE_DELETE_CHILD)) != 0)
            found.writers = "its access list lets another user write it" + who;
        else if ((granted & DELETE) != 0)
            found.writers = "its access list lets another user delete or rename it" + who;
        else
            found.writers = "its access list lets another user delete or rename what is in it" + who;
    }
    return found;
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

// The path without the extended-length prefix, so that the walk names
// the plain drive or share root.
Path without_extended_prefix(const Path& path) {
    const std::wstring& text = path.native();
    if (text.rfind(LR"(\\?\UNC\)", 0) == 0) return Path(L"\\\\" + text.substr(8));
    if (text.rfind(LR"(\\?\)", 0) == 0) return Path(text.substr(4));
    return path;
}

}  // namespace

namespace trust_host {

Result<Entry> inspect(const Path& path) {
    Entry entry;
    auto handle = open_for_check(path, false);
    if (!handle) return handle.error();
    if (!handle->valid()) return entry;
    entry.exists = true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw(*handle), &info))
        return last_error().with_context("Unable to check " + path_display(path));
    entry.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    auto found = distrust(raw(*handle), (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (!found) return found.error().with_context("Unable to check " + path_display(path));
    entry.foreign_owner = std::move(found->owner);
    entry.foreign_writers = std::move(found->writers);
    return entry;
}

Result<std::optional<Path>> resolve(const Path& path) {
    auto handle = open_for_check(path, true);
    if (!handle) return handle.error();
    if (!handle->valid()) return std::optional<Path>();
    auto name = final_path(path);
    if (!name) return name.error().with_context("Unable to check " + path_display(path));
    return std::optional<Path>(std::move(*name));
}

Result<std::pair<Path, Path>> split_root(const Path& path) {
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(without_extended_prefix(path), ec);
    if (ec) return ChainedError("Unable to check " + path_display(path) + ": " + ec.message());
    const std::wstring root_name = absolute.root_name().native();
    Path below = absolute.relative_path();
    // A share: the walk starts at \\SERVER\SHARE\, the first folder there is.
    if (root_name.size() > 2 && (root_name[0] == L'\\' || root_name[0] == L'/') &&
        (root_name[1] == L'\\' || root_name[1] == L'/') && !below.empty()) {
        const Path share = *below.begin();
        Path rest;
        for (auto it = std::next(below.begin()); it != below.end(); ++it) rest /= *it;
        return std::pair<Path, Path>(Path(root_name) / share / L"", rest);
    }
    return std::pair<Path, Path>(absolute.root_path(), below);
}

}  // namespace trust_host

namespace {

// Why the rule refuses the file open at `handle`, or nothing.
Result<std::optional<std::string>> file_distrust(HANDLE handle) {
    auto found = distrust(handle, false);
    if (!found) return found.error();
    if (found->owner) return std::optional<std::string>("it belongs to another user (" + *found->owner + ")");
    return std::move(found->writers);
}

}  // namespace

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
    auto reason = file_distrust(raw(file));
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
