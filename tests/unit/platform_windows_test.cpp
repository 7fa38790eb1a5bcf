// The Windows platform layer for real (under Wine in CI): process start
// and command-line quoting round trips, final path names, the process
// table, the profile folder, LOCALAPPDATA, names and random bytes.
#ifdef _WIN32
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/host.h"
#include "platform/loopback.h"
#include "platform/path.h"
#include "platform/process.h"
#include "settings/cache_dir.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using platform::Command;

// Goes up from the running test binary: BUILD/tests/x.exe has the parent BUILD/tests and that has
// the parent BUILD, to which standins is added. The check is an EXPECT because gtest's ASSERT
// macros return without a value and so fit only void functions.
fs::path print_args_exe() {
    auto exe = platform::current_exe();
    EXPECT_TRUE(exe.ok());
    // Unit tests live in BUILD/tests, stand-ins in BUILD/standins.
    return exe->parent_path().parent_path() / "standins" / "standin_print_args.exe";
}

std::vector<std::string> read_report(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

// Words that the C runtime conventions must carry through unchanged.
const std::vector<std::string> awkward_words = {"plain",
                                                "with space",
                                                "tab\there",
                                                "",
                                                "quote\"inside",
                                                "\"quoted\"",
                                                "trailing\\",
                                                "trailing space\\",
                                                "two\\\\",
                                                "\\\\server\\share\\",
                                                "back\\\"slash quote",
                                                "C:\\Program Files\\x\\",
                                                "unicod\xc3\xa9 \xe2\x9c\x93",
                                                "a\\\\\\\"b",
                                                "--opt=\"v w\"",
                                                "@argfile.txt",
                                                "-Dtovik.version=1.0"};

TEST(WindowsPlatform, Names) {
    EXPECT_EQ(platform::os_name(), "windows");
    EXPECT_EQ(platform::arch_name(), "x64");
    EXPECT_EQ(platform::editor_executable_name(), "Tovik.exe");
    EXPECT_EQ(platform::java_executable_name(), "java.exe");
}

// Round trip of the quoting: the words are joined into one Windows command line, the child's C
// runtime splits it again, and the report shows what arrived. One wrongly doubled backslash or a
// lost empty word makes the lists differ.
TEST(WindowsPlatform, RunAndWaitPassesArgumentsIntact) {
    test::TempDir dir;
    fs::path report = dir.path() / "report with space.json";
    // The report path goes first and is not echoed, so the report is compared with the words
    // alone. The space in its name puts that argument through the quoting as well.
    std::vector<std::string> args = {platform::path_display(report)};
    args.insert(args.end(), awkward_words.begin(), awkward_words.end());
    auto code = platform::run_and_wait(Command{print_args_exe(), args, dir.path()});
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, 7);
    EXPECT_EQ(read_report(report), awkward_words);
}

TEST(WindowsPlatform, SpawnDetachedStartsAndReleases) {
    test::TempDir dir;
    fs::path report = dir.path() / "detached.json";
    // No exit code comes back from a detached start, so the report file is the only evidence that
    // the child ran and got its arguments.
    auto status = platform::spawn_detached(
        Command{print_args_exe(), {platform::path_display(report), "tovik://open?a b", "x\\"}, std::nullopt});
    ASSERT_TRUE(status.ok()) << status.error().message();
    ASSERT_TRUE(test::wait_for_file(report, std::chrono::seconds(30)));
    std::vector<std::string> words;
    // Up to 100 tries with 50 ms between them, about 5 seconds in all. A failed parse leaves words
    // empty, so a report that never becomes whole fails the comparison after the loop.
    for (int i = 0; i < 100; ++i) {  // the file may still be being written
        try {
            words = read_report(report);
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(words, (std::vector<std::string>{"tovik://open?a b", "x\\"}));
}

// The directory exists and only the file is missing, which Windows reports as error 2 (file not
// found) and not 3 (path not found). The number is matched because the system's message text
// depends on the language.
TEST(WindowsPlatform, StartFailureIsTheSystemError) {
    test::TempDir dir;
    auto code = platform::run_and_wait(Command{dir.path() / "missing.exe", {}, std::nullopt});
    ASSERT_FALSE(code.ok());
    EXPECT_NE(code.error().message().find("(os error 2)"), std::string::npos) << code.error().message();
}

TEST(WindowsPlatform, FinalPathIsPlainDriveLetterForm) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "sub dir" / "inner");
    // The "." and the "inner\.." must both vanish, which leaves "sub dir" as the last component.
    auto result = platform::final_path(dir.path() / "sub dir" / "." / "inner" / "..");
    ASSERT_TRUE(result.ok()) << result.error().message();
    std::string text = platform::path_display(*result);
    // rfind with position 0 tests for a prefix: it gives 0 if the text starts with it, else npos.
    // Here the extended-length prefix must be absent; for the reserved name below it must be
    // present.
    EXPECT_NE(text.rfind("\\\\?\\", 0), 0u) << text;
    // Ends the test before substr(1, 2), which throws when the text is empty. The drive letter
    // itself is left open: only the ":\" after it is compared.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(1, 2), ":\\") << text;
    EXPECT_TRUE(text.ends_with("\\sub dir")) << text;
    EXPECT_TRUE(fs::equivalent(*result, dir.path() / "sub dir"));

    // A reserved device name as a component keeps the extended-length form.
    fs::path reserved = fs::path(L"\\\\?\\" + (dir.path() / "nul.txt").wstring());
    // The share mode is 0, so this handle has to be closed before the DeleteFileW below can
    // succeed. Where the system refuses to create such a file, the whole block is skipped.
    HANDLE h = ::CreateFileW(reserved.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        auto kept = platform::final_path(reserved);
        ASSERT_TRUE(kept.ok()) << kept.error().message();
        EXPECT_EQ(platform::path_display(*kept).rfind("\\\\?\\", 0), 0u) << platform::path_display(*kept);
        // Only the extended-length form reaches it: the clean-up of the
        // directory would open the null device instead.
        EXPECT_TRUE(::DeleteFileW(reserved.c_str()));
    }

    // A path can be resolved only if its target exists; a missing last component is error 2 again.
    auto missing = platform::final_path(dir.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos) << missing.error().message();
}

TEST(WindowsPlatform, ProcessTable) {
    auto self = platform::process_image(::GetCurrentProcessId());
    ASSERT_TRUE(self.has_value());
    auto exe = platform::current_exe();
    ASSERT_TRUE(exe.ok());
    // Compared as files, not as text, since the two calls may spell the same path differently.
    EXPECT_TRUE(fs::equivalent(*self, *exe)) << platform::path_display(*self);
    // Id 0 is the system idle process, which has no image file; the next id stands for a process
    // that does not exist.
    EXPECT_FALSE(platform::process_image(0).has_value());
    EXPECT_FALSE(platform::process_image(0xFFFFFFF0u).has_value());

    // An ended process is not running, even while its id is still open.
    test::TempDir dir;
    test::BackgroundProcess child(print_args_exe(), {platform::path_display(dir.path() / "r.json")});
    long pid = child.pid();
    EXPECT_EQ(child.wait(), 7);
    EXPECT_FALSE(platform::process_image(static_cast<std::uint64_t>(pid)).has_value());
}

// The steps share the process's own environment, so their order counts: LOCALAPPDATA is read
// first, then removed, set to a broken value and emptied, and the last line puts the saved text
// back for later tests.
TEST(WindowsPlatform, ProfileFolderAndLocalAppData) {
    auto home = platform::home_dir();
    ASSERT_TRUE(home.has_value());
    auto profile = platform::get_env("USERPROFILE");
    ASSERT_TRUE(profile.present);
    EXPECT_TRUE(fs::equivalent(*home, platform::path_from_utf8(profile.text)));

    auto local = platform::get_env("LOCALAPPDATA");
    // The text must be valid Unicode because it is used twice as UTF-8: for the expected path and
    // for the restore at the end.
    ASSERT_TRUE(local.present && local.unicode);
    EXPECT_EQ(settings::default_cache_dir(*home), platform::path_from_utf8(local.text) / "Ostrevane/Tovik");

    // A null value removes the variable. The cache directory then falls back to AppData/Local
    // below the home directory.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr));
    EXPECT_FALSE(platform::get_env("LOCALAPPDATA").present);
    EXPECT_EQ(settings::default_cache_dir(*home), *home / "AppData/Local" / "Ostrevane/Tovik");

    // A value that is not Unicode (an unpaired surrogate) counts as unset.
    const wchar_t lone[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800), L'\0'};
    ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", lone));
    // Two separate flags: the variable exists, but its text cannot be used. The cache directory
    // therefore takes the same fallback as for a removed variable.
    auto value = platform::get_env("LOCALAPPDATA");
    EXPECT_TRUE(value.present);
    EXPECT_FALSE(value.unicode);
    EXPECT_EQ(settings::default_cache_dir(*home), *home / "AppData/Local" / "Ostrevane/Tovik");

    // An empty value still counts as present, unlike a removed one.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L""));
    EXPECT_TRUE(platform::get_env("LOCALAPPDATA").present);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", platform::path_from_utf8(local.text).c_str()));
}

TEST(WindowsPlatform, TcpSendOnLoopback) {
    WSADATA data;
    // Winsock must be started before the first socket call in the process, or that call fails.
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed port asks the system for a free one; getsockname below reads back which one it
    // chose, for the connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Listening starts before the thread does, so a connect that comes ahead of accept waits in
    // the backlog and is not refused.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::string received;
    std::thread server([&] {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        int n;
        while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(n));
        ::closesocket(s);
    });
    auto connection =
        platform::connect_loopback(platform::Loopback::ipv4, ntohs(addr.sin_port), std::chrono::seconds(5));
    ASSERT_TRUE(connection.ok()) << connection.error().message();
    auto status = platform::send_all(*connection, "hello over loopback", std::chrono::seconds(5));
    *connection = platform::TcpConnection();
    // The server thread reads until recv returns 0, which happens once the client side is closed.
    // That is why the connection is replaced by an empty one first; otherwise join would wait
    // forever. After the join, received can be read without a lock.
    server.join();
    ::closesocket(listener);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(received, "hello over loopback");

    const test::HeldPort nobody;
    auto refused =
        platform::connect_loopback(platform::Loopback::ipv4, nobody.port(), std::chrono::seconds(5));
    EXPECT_FALSE(refused.ok());
}

TEST(WindowsPlatform, RandomBytes) {
    auto a = platform::random_bytes(32);
    auto b = platform::random_bytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so equality means a constant or
    // unfilled buffer.
    EXPECT_NE(*a, *b);
}

TEST(WindowsPlatform, PathTextConversions) {
    EXPECT_EQ(platform::path_from_utf8("C:\\d\xc3\xa9j\xc3\xa0").wstring(), L"C:\\d\u00e9j\u00e0");
    // 0xDC00 is the second half of a surrogate pair without its first half, so no UTF-8 text
    // exists for it.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xDC00), L'b', L'\0'};
    EXPECT_FALSE(platform::path_to_utf8(fs::path(lone)).has_value());
    // Unlike path_to_utf8, which gives nothing, the display form puts U+FFFD (bytes EF BF BD) in
    // place of the bad unit. The literal is split because "b" is a hex digit and would be read as
    // part of the escape.
    EXPECT_EQ(platform::path_display(fs::path(lone)),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace tovik
#endif
