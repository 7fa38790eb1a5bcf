#include "platform/windows_rules.h"

#include <array>
#include <cstddef>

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
    if (a.size() >= 2 && b.size() >= 2 && is_separator(a[0]) && is_separator(a[1]) && is_separator(b[0]) &&
        is_separator(b[1])) {
        a.remove_prefix(2);
        b.remove_prefix(2);
    }
    return same_name(a, b);
}

struct PathParts {
    std::string_view root_name;  // "C:", "\\server", "\\?", or empty
    bool root_directory = false;
    std::vector<std::string_view> names;
};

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
        i = 2;
        while (i < text.size() && !is_separator(text[i])) ++i;
    }
    parts.root_name = text.substr(0, i);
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
    if (stem.size() < 3 || stem.size() > 4) return false;
    std::string upper;
    for (char c : stem) upper += ascii_upper(c);
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (auto name : plain)
        if (upper == name) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

namespace {

bool is_plain_component(std::string_view component) {
    if (component.empty() || component.size() > 255) return false;
    for (char c : component) {
        if (static_cast<unsigned char>(c) < 32) return false;
        if (std::string_view("<>:/\\|?*\"").find(c) != std::string_view::npos) return false;
    }
    if (component.back() == '.' || component.back() == ' ') return false;
    return !is_reserved_device_name(component);
}

}  // namespace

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
    words.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::wstring word;
        quoted = false;
        while (i < line.size()) {
            wchar_t c = line[i];
            if (c == L'\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == L'\\') ++count, ++i;
                if (i < line.size() && line[i] == L'"') {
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
        words.push_back(std::move(word));
    }
    return words;
}

std::wstring quote_argument(std::wstring_view argument) {
    const bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    if (quote) out += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else {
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
    if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return unchanged;
    std::string_view components = rest.substr(3);
    while (!components.empty()) {
        std::size_t end = components.find('\\');
        std::string_view component = components.substr(0, end);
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
    if (path.size() >= 3 && separator(path[0]) && separator(path[1]) && path[2] != L'?' && path[2] != L'.' &&
        !separator(path[2]))
        return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
    return std::wstring(path);
}

bool exact_name(std::string_view a, std::string_view b) { return a == b; }

bool path_starts_with(std::string_view path, std::string_view prefix, SameName same_name) {
    PathParts whole = split_path(path);
    PathParts head = split_path(prefix);
    if (!same_component(whole.root_name, head.root_name, same_name)) return false;
    if (whole.root_directory != head.root_directory) return false;
    if (head.names.size() > whole.names.size()) return false;
    for (std::size_t i = 0; i < head.names.size(); ++i)
        if (!same_component(whole.names[i], head.names[i], same_name)) return false;
    return true;
}

}  // namespace tovik::platform::windows_rules
