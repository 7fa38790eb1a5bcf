#include "platform/windows_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tovik::platform::windows_rules {
namespace {

using Words = std::vector<std::wstring>;

TEST(WindowsRules, SplitsCommandLineByRuntimeRules) {
    struct Case {
        std::wstring line;
        Words words;
    };
    const Case cases[] = {
        {L"", {L""}},
        {L"tovik.exe", {L"tovik.exe"}},
        {L"tovik.exe  a\tb ", {L"tovik.exe", L"a", L"b"}},
        // The program path takes no escapes: its backslashes and a quote
        // after one are literal grouping.
        {L"\"C:\\Program Files\\t.exe\" x", {L"C:\\Program Files\\t.exe", L"x"}},
        {L"C:\\a\\\"b c\"\\t.exe x", {L"C:\\a\\b c\\t.exe", L"x"}},
        {L"t \"a b\" c", {L"t", L"a b", L"c"}},
        {L"t a\\\\b", {L"t", L"a\\\\b"}},        // backslashes not before a quote stay
        {L"t a\\\"b", {L"t", L"a\"b"}},          // 1 backslash + quote: literal quote
        {L"t a\\\\\"b c\"", {L"t", L"a\\b c"}},  // 2: one backslash, quote toggles
        {L"t a\\\\\\\"b", {L"t", L"a\\\"b"}},    // 3: one backslash and a literal quote
        {L"t \"\"", {L"t", L""}},                // an empty argument
        {L"t \"a\"\"b\"", {L"t", L"a\"b"}},      // "" inside quotes: a literal quote
        {L"t \"a\"\"\" b", {L"t", L"a\"", L"b"}},
        {L"t a\"b c\"d", {L"t", L"ab cd"}},
        {L"t \"unterminated arg", {L"t", L"unterminated arg"}},
        {L"t \"C:\\dir\\\\\" next", {L"t", L"C:\\dir\\", L"next"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_command_line(c.line), c.words) << std::string(c.line.begin(), c.line.end());
}

TEST(WindowsRules, ComposedCommandLineSplitsBackToTheSameWords) {
    struct Case {
        std::wstring argument;
        std::wstring quoted;
    };
    const Case cases[] = {
        {L"tovik://open?args_count=0&pwd=C%3A", L"tovik://open?args_count=0&pwd=C%3A"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\"b", L"a\\\"b"},
        {L"a\\\"b", L"a\\\\\\\"b"},
        {L"C:\\dir\\", L"C:\\dir\\"},              // unquoted: trailing backslashes stay single
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},  // doubled before the closing quote
        {L"a\\\\b", L"a\\\\b"},
        {L"say \"hi\" \\", L"\"say \\\"hi\\\" \\\\\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_argument(c.argument), c.quoted);
        const std::wstring line = compose_command_line(L"C:\\Tovik Apps\\Tovik.exe", {c.argument, L"x"});
        EXPECT_EQ(split_command_line(line), (Words{L"C:\\Tovik Apps\\Tovik.exe", c.argument, L"x"}));
    }
    EXPECT_EQ(compose_command_line(L"C:\\Tovik.exe", {}), L"\"C:\\Tovik.exe\"");
}

TEST(WindowsRules, SimplifiesOnlyPlainDriveLetterPaths) {
    struct Case {
        std::string path;
        std::string result;
    };
    const Case cases[] = {
        {"\\\\?\\C:\\Users\\me\\Tovik.exe", "C:\\Users\\me\\Tovik.exe"},
        {"\\\\?\\d:\\", "d:\\"},
        {"\\\\?\\C:\\caf\xC3\xA9\\x", "C:\\caf\xC3\xA9\\x"},
        {"\\\\?\\C:\\CONSOLE\\COM10\\LPT0\\AUXX", "C:\\CONSOLE\\COM10\\LPT0\\AUXX"},
        // Kept in the extended form:
        {"C:\\already\\plain", "C:\\already\\plain"},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
        {"\\\\?\\Volume{1234}\\x", "\\\\?\\Volume{1234}\\x"},
        {"\\\\?\\C:", "\\\\?\\C:"},
        {"\\\\?\\C:\\a\\\\b", "\\\\?\\C:\\a\\\\b"},
        {"\\\\?\\C:\\a\\", "\\\\?\\C:\\a\\"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\?\\C:\\dots.", "\\\\?\\C:\\dots."},
        {"\\\\?\\C:\\space ", "\\\\?\\C:\\space "},
        {"\\\\?\\C:\\a:b", "\\\\?\\C:\\a:b"},
        {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a/b"},
        {"\\\\?\\C:\\q?", "\\\\?\\C:\\q?"},
        {"\\\\?\\C:\\tab\there", "\\\\?\\C:\\tab\there"},
        {"\\\\?\\C:\\x\\nul", "\\\\?\\C:\\x\\nul"},
        {"\\\\?\\C:\\x\\Con.txt", "\\\\?\\C:\\x\\Con.txt"},
        {"\\\\?\\C:\\x\\com7.tar.gz", "\\\\?\\C:\\x\\com7.tar.gz"},
        {"\\\\?\\C:\\x\\LPT1 .log", "\\\\?\\C:\\x\\LPT1 .log"},
    };
    for (const auto& c : cases) EXPECT_EQ(simplify_final_path(c.path), c.result) << c.path;

    // 260 bytes in the extended form is the most that is simplified.
    std::string at_limit = "\\\\?\\C:\\" + std::string(250, 'b') + "\\" + std::string(2, 'c');
    ASSERT_EQ(at_limit.size(), 260u);
    EXPECT_EQ(simplify_final_path(at_limit), at_limit.substr(4));
    EXPECT_EQ(simplify_final_path(at_limit + "c"), at_limit + "c");
}

TEST(WindowsRules, PathPrefixComparesComponentsWithCaseInsensitiveDrives) {
    struct Case {
        std::string path;
        std::string prefix;
        bool starts;
    };
    const Case cases[] = {
        {"C:\\Tovik\\app\\bin\\tovik.exe", "C:\\Tovik", true},
        {"c:\\Tovik\\app\\bin\\tovik.exe", "C:\\Tovik", true},
        {"C:\\Tovik\\app\\bin\\tovik.exe", "c:\\Tovik\\", true},
        {"C:/Tovik/app/bin/tovik.exe", "C:\\Tovik", true},
        {"C:\\Tovik\\app", "C:\\Tovik\\app\\bin", false},
        {"C:\\Tovik\\app\\bin\\tovik.exe", "C:\\tovik", false},   // only the drive ignores case
        {"C:\\Tovik2\\app\\bin\\tovik.exe", "C:\\Tovik", false},  // not a text prefix test
        {"D:\\Tovik\\app\\bin\\tovik.exe", "C:\\Tovik", false},
        {"C:Tovik\\app", "C:\\Tovik", false},
        {"\\\\?\\c:\\Tovik\\tovik.exe", "\\\\?\\C:\\Tovik", true},
        {"\\\\?\\C:\\Tovik\\app\\bin\\tovik.exe", "c:\\Tovik", true},
        {"C:\\Tovik\\app\\bin\\tovik.exe", "\\\\?\\C:\\Tovik", true},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share", false},
        {"\\\\server\\share\\Tovik\\tovik.exe", "\\\\server\\share", true},
        {"\\\\server\\share\\Tovik\\tovik.exe", "\\\\Server\\share", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_starts_with(c.path, c.prefix), c.starts) << c.path << " / " << c.prefix;
}

TEST(WindowsRules, ExtendedLengthFormOfFullPaths) {
    struct Case {
        std::wstring path;
        std::wstring extended;
    };
    const Case cases[] = {
        {L"C:\\Users\\a\\cache", L"\\\\?\\C:\\Users\\a\\cache"},
        {L"c:\\", L"\\\\?\\c:\\"},
        {L"\\\\server\\share\\dir", L"\\\\?\\UNC\\server\\share\\dir"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {L"C:relative", L"C:relative"},
        {L"\\rooted", L"\\rooted"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(extended_length_path(c.path), c.extended);
}

// The names below the root go through the given comparison (the file
// system's, on Windows); roots, separators and the extended prefix keep
// their own rules.
TEST(WindowsRules, PathPrefixComparesNamesByTheGivenRule) {
    const SameName ascii_fold = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    struct Case {
        std::string path;
        std::string prefix;
        bool starts;
    };
    const Case cases[] = {
        {R"(C:\Tovik\app\bin\tovik.exe)", R"(c:\TOVIK)", true},
        {R"(\\?\C:\tovik\app\bin\tovik.exe)", R"(c:\TOVIK\App)", true},
        {R"(\\server\share\Tovik\tovik.exe)", R"(\\SERVER\Share)", true},
        {R"(//server/share/Tovik/tovik.exe)", R"(\\SERVER\Share)", true},
        {R"(C:\Tovik2\app\bin\tovik.exe)", R"(c:\tovik)", false},
        {R"(C:\Tovik\app)", R"(c:\tovik\app\bin)", false},
        {R"(C:\Tovik\app)", R"(\\C:\Tovik)", false},
        {R"(\\?\UNC\server\share\x)", R"(\\server\share)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_starts_with(c.path, c.prefix, ascii_fold), c.starts) << c.path << " / " << c.prefix;
}

// Every path the file services hand to the system: full, in the extended
// form, and naming exactly the entry written (no name loses a trailing dot
// or turns into a device).
TEST(WindowsRules, ExtendedPathsOfTheFileServices) {
    struct Case {
        std::wstring path;
        std::wstring current;
        std::wstring extended;
    };
    const std::wstring cwd = L"C:\\Users\\a\\work";
    const Case cases[] = {
        // Drive paths.
        {L"C:\\Users\\a\\cache", cwd, L"\\\\?\\C:\\Users\\a\\cache"},
        {L"d:\\", cwd, L"\\\\?\\d:\\"},
        {L"C:\\a\\", cwd, L"\\\\?\\C:\\a"},
        {L"C:/Users/a/cache/artifacts", cwd, L"\\\\?\\C:\\Users\\a\\cache\\artifacts"},
        {L"C:\\a\\\\b//c", cwd, L"\\\\?\\C:\\a\\b\\c"},
        {L"C:\\a\\.\\b\\..\\c", cwd, L"\\\\?\\C:\\a\\c"},
        {L"C:\\..\\..\\a", cwd, L"\\\\?\\C:\\a"},
        // Names kept as written, where the plain form would change them.
        {L"C:\\v\\dot.", cwd, L"\\\\?\\C:\\v\\dot."},
        {L"C:\\v\\sp ", cwd, L"\\\\?\\C:\\v\\sp "},
        {L"C:\\v\\aux.txt", cwd, L"\\\\?\\C:\\v\\aux.txt"},
        {L"C:\\v\\CON", cwd, L"\\\\?\\C:\\v\\CON"},
        // UNC shares.
        {L"\\\\server\\share\\dir", cwd, L"\\\\?\\UNC\\server\\share\\dir"},
        {L"//server/share/a/../b", cwd, L"\\\\?\\UNC\\server\\share\\b"},
        {L"\\\\server\\share\\..\\..", cwd, L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\server", cwd, L"\\\\server"},
        {L"\\\\server\\", cwd, L"\\\\server\\"},
        // Already extended, or a device: taken literally.
        {L"\\\\?\\C:\\already\\..\\x", cwd, L"\\\\?\\C:\\already\\..\\x"},
        {L"\\\\?\\UNC\\server\\share", cwd, L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\name", cwd, L"\\\\.\\pipe\\name"},
        {L"//./pipe/name", cwd, L"//./pipe/name"},
        // Relative to the current directory, plain or extended.
        {L"cache\\artifacts", cwd, L"\\\\?\\C:\\Users\\a\\work\\cache\\artifacts"},
        {L"..\\x/y", cwd, L"\\\\?\\C:\\Users\\a\\x\\y"},
        {L".", cwd, L"\\\\?\\C:\\Users\\a\\work"},
        {L"..\\..\\..\\..\\x", cwd, L"\\\\?\\C:\\x"},
        {L"x", L"\\\\?\\C:\\long\\dir", L"\\\\?\\C:\\long\\dir\\x"},
        {L"x", L"\\\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\d\\x"},
        {L"x", L"\\\\?\\UNC\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\d\\x"},
        // Rooted: the current drive or share.
        {L"\\rooted\\x", cwd, L"\\\\?\\C:\\rooted\\x"},
        {L"/rooted", L"\\\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\rooted"},
        // Drive-relative: only on the current drive.
        {L"c:sub", cwd, L"\\\\?\\C:\\Users\\a\\work\\sub"},
        {L"D:sub", cwd, L"D:sub"},
        // Nothing to make it full with.
        {L"relative", L"", L"relative"},
        {L"", cwd, L""},
    };
    for (const auto& c : cases) {
        const std::string shown(c.path.begin(), c.path.end());
        EXPECT_EQ(extended_path(c.path, c.current), c.extended) << shown;
    }
}

TEST(WindowsRules, NamesWindowsWouldNotKeepAsWritten) {
    struct Case {
        std::string name;
        std::string reason;  // empty: kept
    };
    const Case cases[] = {
        {"bin/java.exe", ""},
        {"./lib/a.b.c", ""},
        {"dir/../x", ""},
        {"icon.d/CONSOLE/auxiliary/COM0/LPT10", ""},
        {"dot.", "\"dot.\" ends in a dot or a space"},
        {"lib/sp /x", "\"sp \" ends in a dot or a space"},
        {"aux.txt", "\"aux.txt\" is a device name"},
        {"a/CON", "\"CON\" is a device name"},
        {"nul .log", "\"nul .log\" is a device name"},
        {"Com7.tar", "\"Com7.tar\" is a device name"},
        {"a:b", "\"a:b\" holds the character :"},
        {"C:/x", "\"C:\" holds the character :"},
        {"file::$DATA", "\"file::$DATA\" holds the character :"},
        {"q?/x", "\"q?\" holds the character ?"},
        {"a\\b|c", "\"b|c\" holds the character |"},
        {"tab\there", "a name holds a control character"},
    };
    for (const auto& c : cases) EXPECT_EQ(unkept_name_reason(c.name), c.reason) << c.name;
}

}  // namespace
}  // namespace tovik::platform::windows_rules
