// POSIX implementation of the host services.
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/host.h"

namespace tovik::platform {

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string_view editor_executable_name() { return "Tovik"; }
std::string_view java_executable_name() { return "java"; }

EnvValue get_env(std::string_view name) {
    EnvValue result;
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) return result;
    result.present = true;
    result.unicode = is_valid_utf8(value);
    if (result.unicode) result.text = value;
    return result;
}

Result<std::vector<std::string>> command_line_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!is_valid_utf8(argv[i]))
            return ChainedError("invalid UTF-8 was detected in one or more arguments");
        args.emplace_back(argv[i]);
    }
    return args;
}

std::optional<Path> home_dir() {
    const char* home = ::getenv("HOME");
    if (home != nullptr && *home != '\0') return Path(home);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return Path(found->pw_dir);
    return std::nullopt;
}

std::string current_dir_text() {
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    return path_to_utf8(cwd).value_or(std::string());
}

Result<Path> current_exe() {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n < 0) return errno_error(errno);
    return Path(std::string(buffer, static_cast<size_t>(n)));
}

Path installed_exe(const Path& reported) {
    static constexpr std::string_view mark = " (deleted)";
    const std::string& text = reported.native();
    if (!text.ends_with(mark)) return reported;
    const Path unmarked(text.substr(0, text.size() - mark.size()));
    struct stat st {};
    if (::stat(unmarked.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return unmarked;
    return reported;
}

Result<Path> current_exe_final() {
    // The kernel names the executable by the file it runs, links already
    // resolved, so resolving it once more would only cost a look-up per
    // directory on every start. Only a name with the mark of a file removed
    // since is resolved: the installation's file of that name where an
    // update replaced it, else the marked name, which fails unless a file
    // of that very name exists.
    auto exe = current_exe();
    if (!exe) return exe.error();
    if (exe->native().ends_with(" (deleted)")) return final_path(installed_exe(*exe));
    return exe;
}

Result<Path> final_path(const Path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return errno_error(errno);
    Path result(resolved);
    ::free(resolved);
    return result;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// The library's GSS-API takes a Negotiate ticket from the user's Kerberos
// cache; its NTLM has no signed-in user to answer for.
SignedInSchemes signed_in_proxy_schemes() { return {.ntlm = false, .negotiate = true}; }

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void use_utf8_locale() {
    static std::once_flag once;
    std::call_once(once, [] {
        // UTF-8 names in archives convert only under a UTF-8 character type.
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    });
}

}  // namespace tovik::platform
