// Windows implementation of the file services: wide-character Win32 calls
// on extended-length paths. The C++ library of the toolchain passes plain
// paths to the system (so 260 characters is the limit without the
// system's long-path policy, and "dot." or "aux.txt" name something else
// than the entry listed) and does not see reparse points (so it walks and
// removes through a junction into its target); nothing here uses it.
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "platform/files.h"
#include "platform/windows_native.h"
#include "platform/windows_rules.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace fs = std::filesystem;
namespace {

using native::extended_path;
using native::last_error;
using native::os_error;
using native::own;
using native::raw;
using native::share_all;

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

fs::file_time_type file_time(const FILETIME& time) {
    ULARGE_INTEGER ticks{};  // 100-nanosecond units since 1601
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
    constexpr long long unix_epoch = 116444736000000000LL;
    const Ticks since_unix(static_cast<long long>(ticks.QuadPart) - unix_epoch);
    return std::chrono::file_clock::from_sys(std::chrono::sys_time<Ticks>(since_unix));
}

FileStatus status_of(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written) {
    FileStatus status;
    // Every reparse point counts as a link: whatever it leads to is not
    // part of the tree it stands in.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        status.type = FileType::link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        status.type = FileType::directory;
    else if (attributes & FILE_ATTRIBUTE_DEVICE)
        status.type = FileType::other;
    else
        status.type = FileType::file;
    status.size = (static_cast<std::uintmax_t>(size_high) << 32) | size_low;
    status.modified = file_time(written);
    // As the C runtime reports it: the read-only attribute takes the write
    // bits away.
    status.permissions = (attributes & FILE_ATTRIBUTE_READONLY)
                             ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
                             : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    return status;
}

// Deletes one entry that is not a real directory (a file, or a link of
// either kind), making it writable first where it is read-only.
DWORD remove_entry(const std::wstring& name, DWORD attributes) {
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    auto remove = [&] { return directory ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str()); };
    if (remove()) return ERROR_SUCCESS;
    DWORD code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED || !(attributes & FILE_ATTRIBUTE_READONLY)) return code;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The link's own attribute, through a handle on the link itself: a
        // change by name could reach its target.
        OwnedHandle link =
            own(::CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        if (!link.valid() || !::SetFileInformationByHandle(raw(link), FileBasicInfo, &basic, sizeof basic))
            return code;
    } else if (!::SetFileAttributesW(name.c_str(),
                                     (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL)) {
        return code;
    }
    return remove() ? ERROR_SUCCESS : ::GetLastError();
}

// A folder of its own, not a reparse point standing in one's place.
bool is_real_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// What a tree's removal asks of each entry: its attributes, to clear the
// read-only one, and to delete it; of a folder also to list it.
constexpr DWORD entry_access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD folder_access = entry_access | FILE_LIST_DIRECTORY;

// The attributes of the entry open as `entry` (a reparse point's own).
std::optional<DWORD> attributes_of(HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &info, sizeof info)) return std::nullopt;
    return info.FileAttributes;
}

DWORD set_attributes(HANDLE entry, DWORD attributes) {
    constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.FileAttributes = (attributes & settable) != 0 ? attributes & settable : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic)) return ::GetLastError();
    return ERROR_SUCCESS;
}

// Marks the entry open as `entry` (a file, a link of either kind or an
// empty folder) to go when the handle closes, read-only or not.
DWORD delete_open(HANDLE entry, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        if (const DWORD code = set_attributes(entry, attributes & ~FILE_ATTRIBUTE_READONLY);
            code != ERROR_SUCCESS)
            return code;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition))
        return ::GetLastError();
    return ERROR_SUCCESS;
}

// Opens the entry `name` of the folder open as `folder`: looked up in that
// very folder, whatever its path leads to now, and a reparse point opened
// itself. The name goes to the system exactly as listed.
DWORD open_in_folder(HANDLE folder, std::wstring_view name, DWORD access, OwnedHandle& opened) {
    using Create = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*,
                                ULONG, ULONG, ULONG, ULONG, void*, ULONG);
    using ErrorOf = ULONG(NTAPI*)(LONG);
    static const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    static const auto create =
        reinterpret_cast<Create>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
    static const auto error_of =
        reinterpret_cast<ErrorOf>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    if (create == nullptr || error_of == nullptr) return ERROR_PROC_NOT_FOUND;
    if (name.size() > 0x7fff) return ERROR_FILENAME_EXCED_RANGE;
    UNICODE_STRING text;
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.Buffer = const_cast<wchar_t*>(name.data());
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, 0, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const LONG status = create(
        &handle, access, &object, &io, nullptr, 0, share_all, FILE_OPEN,
        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) return error_of(status);
    opened = own(handle);
    return ERROR_SUCCESS;
}

struct ListedEntry {
    std::wstring name;
    DWORD attributes;
};

// The entries of the folder open as `folder`, listed through that handle.
DWORD list_open_folder(HANDLE folder, std::vector<ListedEntry>& entries) {
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // aligned as the records need
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    for (FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;; part = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(folder, part, buffer.data(), size)) {
            const DWORD code = ::GetLastError();
            // Not even "." and "..": nothing to list.
            if (code == ERROR_NO_MORE_FILES ||
                (code == ERROR_FILE_NOT_FOUND && part == FileIdBothDirectoryRestartInfo))
                return ERROR_SUCCESS;
            return code;
        }
        const auto* record = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") entries.push_back({std::wstring(name), info->FileAttributes});
            if (info->NextEntryOffset == 0) break;
            record += info->NextEntryOffset;
        }
    }
}

// Removes the tree of the folder open as `top`, which its parent's listing
// showed with `listed_attributes`. Each folder is entered only when both
// its listing and the handle opened on it show a real folder (Windows
// opens a reparse point itself, which the handle shows; Wine opens what a
// host link leads to, which only the listing shows), and it is listed
// through that handle, its entries opened inside it. Each folder is listed
// once and deleted once, so the pass ends. The first error is returned.
DWORD remove_open_tree(OwnedHandle top, DWORD listed_attributes) {
    DWORD first_error = ERROR_SUCCESS;
    auto note = [&](DWORD code) {
        if (code != ERROR_SUCCESS && first_error == ERROR_SUCCESS) first_error = code;
    };
    struct Pending {
        OwnedHandle folder;
        DWORD attributes;
        bool listed;
    };
    std::vector<Pending> pending;
    // Enters a real folder; deletes anything else where it stands.
    auto take = [&](OwnedHandle entry, DWORD listed) {
        const auto attributes = attributes_of(raw(entry));
        if (!attributes)
            note(::GetLastError());
        else if (is_real_folder(listed) && is_real_folder(*attributes))
            pending.push_back({std::move(entry), *attributes, false});
        else
            note(delete_open(raw(entry), *attributes));
    };
    take(std::move(top), listed_attributes);
    while (!pending.empty()) {
        if (pending.back().listed) {
            note(delete_open(raw(pending.back().folder), pending.back().attributes));
            pending.pop_back();  // closing the handle deletes the folder
            continue;
        }
        pending.back().listed = true;
        // A raw handle: `pending` grows below, the handle stays open in it.
        const HANDLE folder = raw(pending.back().folder);
        // Its own read-only attribute would keep it, and under Wine what is in it, from going.
        if (const DWORD attributes = pending.back().attributes; attributes & FILE_ATTRIBUTE_READONLY) {
            if (set_attributes(folder, attributes & ~FILE_ATTRIBUTE_READONLY) == ERROR_SUCCESS)
                pending.back().attributes &= ~FILE_ATTRIBUTE_READONLY;
        }
        std::vector<ListedEntry> entries;
        note(list_open_folder(folder, entries));
        for (const ListedEntry& entry : entries) {
            OwnedHandle opened;
            const DWORD code = open_in_folder(
                folder, entry.name, is_real_folder(entry.attributes) ? folder_access : entry_access, opened);
            if (code == ERROR_SUCCESS)
                take(std::move(opened), entry.attributes);
            else if (!is_missing(code))  // gone in the meantime
                note(code);
        }
    }
    return first_error;
}

// The length of the root of an extended path, without its last separator:
// "\\?\C:" or "\\?\UNC\server\share"; 0 for any other form.
std::size_t root_length(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        const auto share = path.find(L'\\', 8);
        if (share == std::wstring::npos) return path.size();
        const auto end = path.find(L'\\', share + 1);
        return end == std::wstring::npos ? path.size() : end;
    }
    if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return 6;
    return 0;
}

}  // namespace

Result<FileStatus> file_status(const Path& path) {
    // Opening follows links; no access right is needed to ask.
    OwnedHandle file = own(::CreateFileW(extended_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        const DWORD code = ::GetLastError();
        if (is_missing(code)) return FileStatus{};
        return os_error(code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(raw(file), &info)) return last_error();
    FileStatus status = status_of(info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, info.nFileSizeHigh,
                                  info.nFileSizeLow, info.ftLastWriteTime);
    if (::GetFileType(raw(file)) != FILE_TYPE_DISK) status.type = FileType::other;
    return status;
}

Result<FileStatus> link_status(const Path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(extended_path(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = ::GetLastError();
        if (is_missing(code)) return FileStatus{};
        return os_error(code);
    }
    return status_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

Result<std::vector<DirectoryEntry>> list_directory(const Path& dir) {
    std::wstring pattern = extended_path(dir);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    std::vector<DirectoryEntry> entries;
    WIN32_FIND_DATAW found;
    HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty directory may list not even "." and "..".
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
        return last_error();
    }
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        entries.push_back(
            {dir / Path(std::wstring(name)), status_of(found.dwFileAttributes, found.nFileSizeHigh,
                                                       found.nFileSizeLow, found.ftLastWriteTime)});
    } while (::FindNextFileW(search, &found));
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return os_error(code);
    return entries;
}

Result<std::optional<Path>> first_directory_entry(const Path& dir) {
    std::wstring pattern = extended_path(dir);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty directory may list not even "." and "..": nothing found
        // is no entry (a missing directory is ERROR_PATH_NOT_FOUND).
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<Path>();
        return last_error();
    }
    std::optional<Path> first;
    do {
        const std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") {
            first = dir / Path(std::wstring(name));
            break;
        }
    } while (::FindNextFileW(search, &found));
    const DWORD error = first ? ERROR_SUCCESS : ::GetLastError();
    ::FindClose(search);
    if (!first && error != ERROR_NO_MORE_FILES) return os_error(error);
    return first;
}

Status create_directories(const Path& path) {
    const std::wstring full = extended_path(path);
    // The missing directories, deepest first, then made from the top down;
    // the root ("\\?\C:\", "\\?\UNC\server\share") is never made.
    const std::size_t root = root_length(full);
    std::vector<std::wstring> missing;
    std::wstring current = full;
    while (current.size() > root) {
        const DWORD attributes = ::GetFileAttributesW(current.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return os_error(ERROR_ALREADY_EXISTS);
            break;
        }
        if (!is_missing(::GetLastError())) return last_error();
        missing.push_back(current);
        const auto cut = current.find_last_of(L'\\');
        if (cut == std::wstring::npos) break;
        current.resize(cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::CreateDirectoryW(it->c_str(), nullptr)) continue;
        const DWORD code = ::GetLastError();
        // Made in the meantime by another launcher.
        const DWORD attributes = ::GetFileAttributesW(it->c_str());
        if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        return os_error(code);
    }
    return success();
}

Status rename_path(const Path& from, const Path& to) {
    if (!::MoveFileExW(extended_path(from).c_str(), extended_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return last_error();
    return success();
}

Status remove_file(const Path& path) {
    const std::wstring name = extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(name.c_str())
                                                                 : ::DeleteFileW(name.c_str());
    if (!removed) return last_error();
    return success();
}

Status remove_tree(const Path& path) {
    const std::wstring root = extended_path(path);
    const DWORD root_attributes = ::GetFileAttributesW(root.c_str());
    if (root_attributes == INVALID_FILE_ATTRIBUTES) {
        if (is_missing(::GetLastError())) return success();
        return last_error();
    }
    DWORD code;
    if (!is_real_folder(root_attributes)) {
        code = remove_entry(root, root_attributes);
    } else {
        // The folder itself, never what a reparse point put in its place
        // since leads to: what the handle shows is what is removed.
        OwnedHandle folder =
            own(::CreateFileW(root.c_str(), folder_access, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (folder.valid())
            code = remove_open_tree(std::move(folder), root_attributes);
        else if (code = ::GetLastError(); is_missing(code))
            code = ERROR_SUCCESS;
    }
    if (code != ERROR_SUCCESS) return os_error(code);
    return success();
}

Result<std::string> read_file(const Path& path, std::size_t limit) {
    OwnedHandle file =
        own(::CreateFileW(extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error().with_kind(ErrorKind::not_opened);
    std::string content;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(raw(file), buffer, sizeof buffer, &got, nullptr)) return last_error();
        if (got == 0) return content;
        if (got > limit - content.size())
            return ChainedError("file is larger than " + std::to_string(limit) + " bytes",
                                ErrorKind::too_large);
        content.append(buffer, got);
    }
}

Status write_file(const Path& path, std::string_view content) {
    // Opened where it is and emptied, rather than made anew: the file keeps
    // its attributes and access rules.
    OwnedHandle file = own(::CreateFileW(extended_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    if (!::SetEndOfFile(raw(file))) return last_error();
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(raw(file), content.data(), chunk, &written, nullptr)) return last_error();
        if (written == 0) return os_error(ERROR_WRITE_FAULT);
        content.remove_prefix(written);
    }
    if (!::FlushFileBuffers(raw(file))) return last_error();
    return file.close();
}

Status write_new_file(const Path& path, std::string_view content, std::filesystem::perms mode) {
    // Windows has no mode bits: the file gets the directory's inherited
    // access rules, and the read-only attribute where the owner may not write.
    const bool read_only = (mode & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
    const std::wstring name = extended_path(path);
    OwnedHandle file =
        own(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error().with_kind(ErrorKind::not_created);
    bool done = true;
    for (std::size_t at = 0; done && at < content.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - at, 1u << 30));
        DWORD written = 0;
        done = ::WriteFile(raw(file), content.data() + at, chunk, &written, nullptr) && written > 0;
        at += written;
    }
    done = done && ::FlushFileBuffers(raw(file));
    ChainedError error = last_error();
    if (auto closed = file.close(); !closed && done) {
        done = false;
        error = closed.error();
    }
    if (done) return success();
    ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(name.c_str());
    return error;
}

// ---- bringing new files to disk -----------------------------------------
// Each file is flushed as soon as it is complete (FlushFileBuffers: its
// data, its metadata, and the file system's log up to them), on the
// unpacking thread, so the flushes overlap the download rather than come
// all at the end. Directory entries are metadata that NTFS logs, and a
// flush writes the log up to it, so no directory needs a pass of its own;
// the root is flushed once more at the end for what was set after the last
// file (the directories' times).

namespace {

// Flushes one complete file; 0, or the system's error code.
DWORD flush_file(const std::wstring& name) {
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    OwnedHandle file =
        own(::CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!file.valid()) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_ACCESS_DENIED) return code;
        // A read-only file (its entry lacked the owner's write bit) opens
        // for writing only without the attribute: taken away for the open,
        // given back at once (the open handle keeps its access).
        OwnedHandle attributes_only =
            own(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                              OPEN_EXISTING, flags, nullptr));
        const auto attributes = attributes_only.valid() ? attributes_of(raw(attributes_only)) : std::nullopt;
        if (!attributes || !(*attributes & FILE_ATTRIBUTE_READONLY) ||
            set_attributes(raw(attributes_only), *attributes & ~FILE_ATTRIBUTE_READONLY) != ERROR_SUCCESS)
            return code;
        file = own(
            ::CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
        const DWORD reopened = file.valid() ? ERROR_SUCCESS : ::GetLastError();
        const DWORD restored = set_attributes(raw(attributes_only), *attributes);
        if (reopened != ERROR_SUCCESS) return reopened;
        if (restored != ERROR_SUCCESS) return restored;
    }
    if (!::FlushFileBuffers(raw(file))) return ::GetLastError();
    return ERROR_SUCCESS;
}

}  // namespace

void TreeSync::written(const Path& file) {
    // The archive's names are joined with forward slashes, which an
    // extended-length path takes literally (an invalid name): the system's
    // separator throughout.
    std::wstring name = extended_path(file);
    std::replace(name.begin(), name.end(), L'/', L'\\');
    const DWORD code = flush_file(name);
    if (code != ERROR_SUCCESS && !first_error_) first_error_ = os_error(code);
}

Status TreeSync::finish() {
    if (first_error_) return *first_error_;
    return sync_directory(root_);
}

Status sync_directory(const Path& dir) {
    // A directory flushes only on a handle with write access; a file system
    // that flushes no directory (it logs their entries, or keeps nothing to
    // flush) says so with an error that leaves nothing to do.
    OwnedHandle folder = own(::CreateFileW(extended_path(dir).c_str(), GENERIC_WRITE, share_all, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED) return success();
        return os_error(code);
    }
    if (!::FlushFileBuffers(raw(folder))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
            code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED)
            return success();
        return os_error(code);
    }
    return success();
}

PrivateFileCreation::PrivateFileCreation() = default;
PrivateFileCreation::~PrivateFileCreation() = default;

Status give_owner_of(const Path&, const Path&) { return success(); }

// ---- bounded reads of files others write ---------------------------------

Result<std::string> read_regular_file(const Path& path, std::size_t size_limit) {
    OwnedHandle file = own(::CreateFileW(extended_path(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error().with_kind(ErrorKind::not_opened);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw(file), &info)) return last_error();
    // Only a file on a disk: a pipe or a device could block or never end.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(raw(file)) != FILE_TYPE_DISK)
        return ChainedError("not a regular file");
    std::string bytes;
    char buffer[8192];
    while (bytes.size() <= size_limit) {
        DWORD got = 0;
        if (!::ReadFile(raw(file), buffer, sizeof buffer, &got, nullptr)) return last_error();
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    if (bytes.size() > size_limit)
        return ChainedError("larger than " + std::to_string(size_limit) + " bytes", ErrorKind::too_large);
    return bytes;
}

bool says_disk_full(const ChainedError& error) {
    // The C runtime's word for it as well, where an error came through it.
    static const std::string full[] = {os_error(ERROR_DISK_FULL).message(),
                                       os_error(ERROR_HANDLE_DISK_FULL).message(),
                                       tovik::errno_error(ENOSPC).message()};
    for (const ChainedError* e = &error; e != nullptr; e = e->cause())
        if (std::find(std::begin(full), std::end(full), e->message()) != std::end(full)) return true;
    return false;
}

std::optional<std::string> unkept_entry_name(const Path& name) {
    std::string reason = windows_rules::unkept_name_reason(windows_text::to_utf8_lossy(name.native()));
    if (reason.empty()) return std::nullopt;
    return reason;
}

}  // namespace tovik::platform
