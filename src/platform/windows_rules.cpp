/*
 * Works on Windows command lines and paths purely as text, without asking the system. Command
 * lines are split and composed by matching rules, so that a quoted argument comes back from the
 * splitter unchanged. Paths are taken apart into a root and a list of names, then compared,
 * simplified or put together again in extended-length form. A form that a path rewriting function
 * does not recognise is returned as it came, which callers can use to try another way. The parsed
 * parts are mostly views, so the text they came from must outlive them.
 */
#include "platform/windows_rules.h"

#include <array>
#include <cstddef>
#include <optional>

namespace tovik::platform::windows_rules {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }
bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_drive(std::string_view component) {
    return component.size() == 2 && is_ascii_letter(component[0]) && component[1] == ':';
}

// Drive letters are case-insensitive; everything else is compared by
// `same_name`, with either separator accepted before "\\server" root names.
bool same_component(std::string_view a, std::string_view b, SameName same_name) {
    if (is_drive(a) && is_drive(b)) return ascii_upper(a[0]) == ascii_upper(b[0]);
    // Dropping both leading separators makes "//server" and "\\server" equal. Entries of
    // PathParts::names hold no separators, so this concerns root names only.
    if (a.size() >= 2 && b.size() >= 2 && is_separator(a[0]) && is_separator(a[1]) && is_separator(b[0]) &&
        is_separator(b[1])) {
        a.remove_prefix(2);
        b.remove_prefix(2);
    }
    return same_name(a, b);
}

// The views point into the text given to split_path, which must stay alive as long as the parts
// are used.
struct PathParts {
    std::string_view root_name;  // "C:", "\\server", "\\?", or empty
    bool root_directory = false;
    std::vector<std::string_view> names;
};

// "C:\a\\b" gives root name "C:", a root directory and the names "a" and "b". "." and ".." are
// kept as ordinary names, so callers that need them resolved must do so first.
PathParts split_path(std::string_view text) {
    // "\\?\C:\x" and "C:\x" are one path: a final path may keep the
    // extended form (too long to simplify) while an image path does not.
    if (text.size() >= 6 && text.substr(0, 4) == "\\\\?\\" && is_ascii_letter(text[4]) && text[5] == ':')
        text.remove_prefix(4);
    PathParts parts;
    std::size_t i = 0;
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        i = 2;
    } else if (text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2])) {
        // Only the server belongs to the root name here: "\\srv\share\x" gives "\\srv" with the
        // names "share" and "x".
        i = 2;
        while (i < text.size() && !is_separator(text[i])) ++i;
    }
    parts.root_name = text.substr(0, i);
    // Tells "C:\a" from the drive-relative "C:a", which has the same root name and names.
    parts.root_directory = i < text.size() && is_separator(text[i]);
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_separator(text[i])) ++i;
        if (i > start) parts.names.push_back(text.substr(start, i - start));
    }
    return parts;
}

}  // namespace

bool is_reserved_device_name(std::string_view component) {
    // The device names are reserved with any extension and with blanks
    // before the extension ("CON.txt", "nul .log").
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // The names looked for have three or four characters, so "COM10" is ruled out here.
    if (stem.size() < 3 || stem.size() > 4) return false;
    std::string upper;
    for (char c : stem) upper += ascii_upper(c);
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (auto name : plain)
        if (upper == name) return true;
    // The digit must be 1 to 9: "com1.log" is reserved through its stem "COM1", while "COM0" is
    // not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

namespace {

bool is_plain_component(std::string_view component) {
    if (component.empty() || component.size() > 255) return false;
    for (char c : component) {
        // Without the cast, bytes of non-ASCII UTF-8 characters would be negative where char is
        // signed and would pass for control characters.
        if (static_cast<unsigned char>(c) < 32) return false;
        if (std::string_view("<>:/\\|?*\"").find(c) != std::string_view::npos) return false;
    }
    if (component.back() == '.' || component.back() == ' ') return false;
    return !is_reserved_device_name(component);
}

}  // namespace

// Works in two phases, because the program path and the arguments follow different quoting rules;
// i carries the position from the first to the second.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
    std::vector<std::wstring> words;
    std::size_t i = 0;

    // The program path: quotes only group, backslashes are literal.
    std::wstring program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        wchar_t c = line[i];
        if (c == L'"')
            quoted = !quoted;
        else if (!quoted && is_blank(c))
            break;
        else
            program += c;
    }
    // Pushed even when empty, so callers can rely on a first word.
    words.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::wstring word;
        quoted = false;
        while (i < line.size()) {
            wchar_t c = line[i];
            if (c == L'\\') {
                // What backslashes mean depends on what follows them, so the whole run is counted
                // before anything is written.
                std::size_t count = 0;
                while (i < line.size() && line[i] == L'\\') ++count, ++i;
                if (i < line.size() && line[i] == L'"') {
                    // Before a quote, three backslashes give one backslash and a literal quote;
                    // two give one backslash and leave the quote to the next round.
                    word.append(count / 2, L'\\');
                    if (count % 2 == 1) {
                        word += L'"';
                        ++i;
                    }
                    // An even count leaves the quote to toggle quoting below.
                } else {
                    word.append(count, L'\\');
                }
            } else if (c == L'"') {
                // Quoting stays on after the pair: "a""b c" is the single word a"b c.
                if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    word += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if (!quoted && is_blank(c)) {
                break;
            } else {
                word += c;
                ++i;
            }
        }
        // Reached also for a bare pair of quotes, which is how an empty argument survives.
        words.push_back(std::move(word));
    }
    return words;
}

// Backslashes are copied as they come and counted, so that only a run before a quote needs more of
// them. The count restarts at each other character.
std::wstring quote_argument(std::wstring_view argument) {
    const bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    if (quote) out += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            // The run of n is already written, so n + 1 more give 2n + 1 before the quote. One
            // backslash and a quote become three backslashes and a quote, which split_command_line
            // reads back as the original.
            if (c == L'"') out.append(backslashes + 1, L'\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        out.append(backslashes, L'\\');
        out += L'"';
    }
    return out;
}

// The program must hold no double quote: the first word takes no escapes, so it is not passed
// through quote_argument.
std::wstring compose_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& arg : args) {
        line += L' ';
        line += quote_argument(arg);
    }
    return line;
}

std::string simplify_final_path(std::string_view path) {
    constexpr std::string_view prefix = "\\\\?\\";
    const std::string unchanged(path);
    if (!path.starts_with(prefix) || path.size() > 260) return unchanged;
    std::string_view rest = path.substr(prefix.size());
    // Also turns away "\\?\UNC\server\share", whose second character after the prefix is not a
    // colon. "\\?\C:\" passes and, having no components to check, becomes "C:\".
    if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return unchanged;
    std::string_view components = rest.substr(3);
    while (!components.empty()) {
        std::size_t end = components.find('\\');
        std::string_view component = components.substr(0, end);
        // The plain form goes through the system's normalisation, which would change such a
        // component: "\\?\C:\a." must stay, since "C:\a." would open "a". Doubled backslashes show
        // up here as an empty component.
        if (!is_plain_component(component)) return unchanged;
        if (end == std::string_view::npos) break;
        components.remove_prefix(end + 1);
        // A trailing separator would leave an empty last component.
        if (components.empty()) return unchanged;
    }
    return std::string(rest);
}

std::wstring extended_length_path(std::wstring_view path) {
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (path.size() >= 3 && letter(path[0]) && path[1] == L':' && separator(path[2]))
        return L"\\\\?\\" + std::wstring(path);
    // The third character keeps device forms such as "\\?\" and "\\.\" out of the UNC branch. The
    // two leading separators are dropped because the new prefix replaces them.
    if (path.size() >= 3 && separator(path[0]) && separator(path[1]) && path[2] != L'?' && path[2] != L'.' &&
        !separator(path[2]))
        return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
    return std::wstring(path);
}

bool exact_name(std::string_view a, std::string_view b) { return a == b; }

// Comparing whole components keeps "C:\ab" from counting as below "C:\a". A path begins with
// itself, and a trailing separator in the prefix makes no difference.
bool path_starts_with(std::string_view path, std::string_view prefix, SameName same_name) {
    PathParts whole = split_path(path);
    PathParts head = split_path(prefix);
    if (!same_component(whole.root_name, head.root_name, same_name)) return false;
    if (whole.root_directory != head.root_directory) return false;
    // Also keeps the index into whole.names within range in the loop below.
    if (head.names.size() > whole.names.size()) return false;
    for (std::size_t i = 0; i < head.names.size(); ++i)
        if (!same_component(whole.names[i], head.names[i], same_name)) return false;
    return true;
}

// ---- paths and names of the file services ---------------------------------

namespace {

bool is_wide_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_wide_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t wide_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Adds the names of `text` to `names`, resolving "." and "..".
void append_names(std::wstring_view text, std::vector<std::wstring_view>& names) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_wide_separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_wide_separator(text[i])) ++i;
        const std::wstring_view name = text.substr(start, i - start);
        // The name is empty when the text ends in a separator.
        if (name.empty() || name == L".") continue;
        if (name == L"..") {
            // At the root ".." is dropped. Names already in the list count too: "..\z" added to
            // "x", "y" leaves "x", "z".
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(name);
    }
}

bool is_drive_absolute(std::wstring_view text) {
    return text.size() >= 3 && is_wide_letter(text[0]) && text[1] == L':' && is_wide_separator(text[2]);
}

bool starts_with_two_separators(std::wstring_view text) {
    return text.size() >= 2 && is_wide_separator(text[0]) && is_wide_separator(text[1]);
}

// The length of a "\\server\share" root (either separator), or 0.
std::size_t unc_root_length(std::wstring_view text) {
    // A third separator means there is no server name.
    if (!starts_with_two_separators(text) || text.size() < 3 || is_wide_separator(text[2])) return 0;
    std::size_t i = 2;
    while (i < text.size() && !is_wide_separator(text[i])) ++i;
    const std::size_t share = i + 1;
    // For "\\srv\share\a" the share starts at 6 and the result is 11. "\\srv", "\\srv\" and
    // "\\srv\\a" have no share in the expected place and give 0.
    if (share >= text.size() || is_wide_separator(text[share])) return 0;
    i = share;
    while (i < text.size() && !is_wide_separator(text[i])) ++i;
    return i;
}

// A full path taken apart: its root ("C:" or "\\server\share", with
// backslashes) and its names, which point into the text it came from.
struct FullPath {
    // Has no trailing separator; compose_extended puts one before each name.
    std::wstring root;
    bool unc = false;
    std::vector<std::wstring_view> names;
};

// A plain full path (drive or UNC); nothing for any other form.
std::optional<FullPath> parse_full(std::wstring_view text) {
    FullPath full;
    if (is_drive_absolute(text)) {
        full.root = std::wstring(text.substr(0, 2));
        append_names(text.substr(2), full.names);
        return full;
    }
    if (const std::size_t length = unc_root_length(text)) {
        full.unc = true;
        // The root is an owned copy, unlike the names, because its separators may have to be
        // rewritten.
        full.root = L"\\\\" + std::wstring(text.substr(2, length - 2));
        for (auto& c : full.root)
            if (c == L'/') c = L'\\';
        append_names(text.substr(length), full.names);
        return full;
    }
    return std::nullopt;
}

std::wstring compose_extended(const FullPath& full) {
    // For UNC the root's own two backslashes give way to the prefix: "\\srv\share" becomes
    // "\\?\UNC\srv\share".
    std::wstring out = full.unc ? L"\\\\?\\UNC\\" + full.root.substr(2) : L"\\\\?\\" + full.root;
    // A root alone needs its backslash, since "\\?\C:" would name the volume device and not its
    // top directory. "C:\a\.." ends up here as "\\?\C:\".
    if (full.names.empty()) return out + L'\\';
    for (auto name : full.names) {
        out += L'\\';
        out += name;
    }
    return out;
}

}  // namespace

// Tests run from the most specific form to the least: extended and device paths, full paths, then
// those that need current_dir. An unchanged result without the extended prefix tells the caller
// that the path could not be made full.
std::wstring extended_path(std::wstring_view path, std::wstring_view current_dir) {
    const std::wstring unchanged(path);
    if (path.empty() || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return unchanged;
    // The same forms with forward slashes: devices, not a server named "?".
    if (starts_with_two_separators(path) && path.size() >= 3 && (path[2] == L'?' || path[2] == L'.') &&
        (path.size() == 3 || is_wide_separator(path[3])))
        return unchanged;
    // Full paths are settled before current_dir is looked at, so it may be empty for them.
    if (auto full = parse_full(path)) return compose_extended(*full);
    // A server without a share.
    if (starts_with_two_separators(path)) return unchanged;

    // The current directory in plain form, which the names then point into.
    std::wstring current(current_dir);
    // The UNC prefix is tested first because it also begins with "\\?\"; "\\?\UNC\srv\share"
    // becomes "\\srv\share".
    if (current.starts_with(L"\\\\?\\UNC\\"))
        current = L"\\\\" + current.substr(8);
    else if (current.starts_with(L"\\\\?\\"))
        current = current.substr(4);
    // The names in base are views into current, which must not be modified from here on.
    auto base = parse_full(current);
    if (!base) return unchanged;
    if (path.size() >= 2 && is_wide_letter(path[0]) && path[1] == L':') {
        // Drive-relative: only the current drive's directory is known here.
        if (base->unc || wide_upper(base->root[0]) != wide_upper(path[0])) return unchanged;
        // With "C:\x" as the current directory, "C:a" gives "\\?\C:\x\a".
        append_names(path.substr(2), base->names);
    } else {
        if (is_wide_separator(path[0])) base->names.clear();  // rooted: the drive or share itself
        // With "C:\x\y" as the current directory, "..\z" gives "\\?\C:\x\z" and "\z" gives
        // "\\?\C:\z".
        append_names(path, base->names);
    }
    return compose_extended(*base);
}

// Checks the components from left to right and reports the first problem found.
std::string unkept_name_reason(std::string_view name) {
    std::size_t i = 0;
    // The bound includes the end so that an empty last component is visited too, and skipped; i
    // then becomes name.size() + 1 and the loop stops.
    while (i <= name.size()) {
        std::size_t end = i;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view component = name.substr(i, end - i);
        i = end + 1;
        if (component.empty() || component == "." || component == "..") continue;
        for (char c : component)
            if (static_cast<unsigned char>(c) < 32) return "a name holds a control character";
        // Built only after the control character check, so the message never carries such a
        // character.
        const std::string quoted = "\"" + std::string(component) + "\"";
        for (char c : component)
            if (std::string_view("<>:|?*\"").find(c) != std::string_view::npos)
                return quoted + " holds the character " + std::string(1, c);
        if (component.back() == '.' || component.back() == ' ') return quoted + " ends in a dot or a space";
        // Comes last, so "aux.txt" is reported as a device name but "aux." as ending in a dot.
        if (is_reserved_device_name(component)) return quoted + " is a device name";
    }
    return {};
}

}  // namespace tovik::platform::windows_rules
