// Stand-in for platform/windows_rules.h until it lands on main: the C
// runtime splitting and composing of command lines and the simplification
// of extended-length path names, on wide text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform::fallback {

inline bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Microsoft C runtime rules: the program name ends at the first blank outside
// quotes and takes no escapes; afterwards 2n backslashes + quote give n
// backslashes and toggle quoting, 2n+1 give n and a literal quote, "" inside
// quotes is a literal quote.
inline std::vector<std::wstring> split_command_line(std::wstring_view line) {
    std::vector<std::wstring> words;
    size_t i = 0;
    std::wstring program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        wchar_t c = line[i];
        if (c == L'"') quoted = !quoted;
        else if (!quoted && is_blank(c)) break;
        else program += c;
    }
    words.push_back(program);
    for (;;) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::wstring word;
        quoted = false;
        while (i < line.size()) {
            wchar_t c = line[i];
            if (c == L'\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == L'\\') ++n, ++i;
                if (i < line.size() && line[i] == L'"') {
                    word.append(n / 2, L'\\');
                    if (n % 2 == 1) {
                        word += L'"';
                        ++i;
                    }
                } else {
                    word.append(n, L'\\');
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

inline std::wstring quote_argument(std::wstring_view arg) {
    bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    if (quote) out += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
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

inline std::wstring compose_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    for (const auto& a : args) line += L" " + quote_argument(a);
    return line;
}

}  // namespace tovik::platform::fallback

namespace tovik::platform::fallback {

// \\?\C:\a\b -> C:\a\b when the plain form names the same file (see the
// canonical_path rule of the specification); otherwise unchanged. UTF-8.
inline std::string simplify_final_path(std::string_view text) {
    const std::string original(text);
    constexpr std::string_view prefix = "\\\\?\\";
    if (!text.starts_with(prefix) || text.size() > 260) return original;
    std::string_view rest = text.substr(prefix.size());
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (rest.size() < 3 || !is_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return original;
    std::string_view components = rest.substr(3);
    static constexpr std::string_view reserved[] = {"CON", "PRN", "AUX", "NUL"};
    size_t start = 0;
    while (start <= components.size() && !components.empty()) {
        size_t end = components.find('\\', start);
        if (end == std::string_view::npos) end = components.size();
        std::string_view c = components.substr(start, end - start);
        if (c.empty() || c.size() > 255) return original;
        for (unsigned char ch : c)
            if (ch < 32 || std::string_view("<>:/\\|?*\"").find(static_cast<char>(ch)) != std::string_view::npos)
                return original;
        if (c.back() == '.' || c.back() == ' ') return original;
        std::string stem(c.substr(0, c.find('.')));
        while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
        if (stem.size() <= 4) {
            for (auto& ch : stem) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
            for (auto r : reserved)
                if (stem == r) return original;
            if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
                stem[3] <= '9')
                return original;
        }
        if (end == components.size()) break;
        start = end + 1;
    }
    return std::string(rest);
}

}  // namespace tovik::platform::fallback
