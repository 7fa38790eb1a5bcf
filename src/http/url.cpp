#include "http/url.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/ascii.h"

namespace tovik::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class SpaceAs { percent, plus };

// Every byte that `keep` refuses as "%" and two upper-case hexadecimal
// digits, a space as "+" where the form asks for it.
std::string escape_bytes(std::string_view text, SpaceAs space, bool (*keep)(char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (keep(c)) {
            out += c;
        } else if (c == ' ' && space == SpaceAs::plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
           scheme == "file";
}

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return std::uint64_t{1} << 40;  // out of range, still a number
    }
    return value;
}

bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x';
}

// Host names whose last label is a number are IPv4 addresses, in any of
// the shorthand forms resolvers accept; they are written back dotted.
Result<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return ChainedError("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return ChainedError("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return ChainedError("invalid IPv4 address");
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return ChainedError("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24 & 255) + "." + std::to_string(address >> 16 & 255) + "." +
           std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
}

// The eight 16-bit pieces of an IPv6 address (without brackets).
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> pieces{};
    int count = 0;
    int compress = -1;
    size_t i = 0;
    if (text.substr(0, 2) == "::") {
        compress = 0;
        i = 2;
    } else if (!text.empty() && text[0] == ':') {
        return std::nullopt;
    }
    while (i < text.size()) {
        if (count == 8) return std::nullopt;
        if (text[i] == ':') {
            if (compress >= 0) return std::nullopt;
            compress = count;
            ++i;
            continue;
        }
        std::uint32_t value = 0;
        size_t digits = 0;
        while (i < text.size() && digits < 4 && hex_digit_value(text[i]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(text[i]));
            ++i;
            ++digits;
        }
        if (i < text.size() && text[i] == '.') {
            // Embedded IPv4 tail, as in ::ffff:127.0.0.1.
            if (digits == 0 || count > 6) return std::nullopt;
            i -= digits;
            auto v4 = parse_ipv4(text.substr(i));
            if (!v4) return std::nullopt;
            std::uint32_t address = 0;
            int parts = 0;
            size_t s = 0;
            const std::string& dotted = *v4;
            for (size_t k = 0; k <= dotted.size(); ++k) {
                if (k == dotted.size() || dotted[k] == '.') {
                    address = address * 256 + static_cast<std::uint32_t>(std::stoi(dotted.substr(s, k - s)));
                    s = k + 1;
                    ++parts;
                }
            }
            for (size_t k = i; k < text.size(); ++k)
                if (!is_digit(text[k]) && text[k] != '.') return std::nullopt;
            if (parts != 4) return std::nullopt;
            pieces[static_cast<size_t>(count++)] = static_cast<std::uint16_t>(address >> 16);
            pieces[static_cast<size_t>(count++)] = static_cast<std::uint16_t>(address & 0xFFFF);
            i = text.size();
            break;
        }
        if (digits == 0) return std::nullopt;
        pieces[static_cast<size_t>(count++)] = static_cast<std::uint16_t>(value);
        if (i < text.size()) {
            if (text[i] != ':' || i + 1 == text.size()) return std::nullopt;
            ++i;
        }
    }
    if (compress >= 0) {
        const int moved = count - compress;
        for (int k = 0; k < moved; ++k) {
            pieces[static_cast<size_t>(7 - k)] = pieces[static_cast<size_t>(count - 1 - k)];
            if (count - 1 - k != 7 - k) pieces[static_cast<size_t>(count - 1 - k)] = 0;
        }
        for (int k = compress; k < 8 - moved; ++k) pieces[static_cast<size_t>(k)] = 0;
    } else if (count != 8) {
        return std::nullopt;
    }
    return pieces;
}

bool forbidden_host_char(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case '%':
            return true;
        default:
            return false;
    }
}

Result<std::string> parse_host(std::string_view text, bool special) {
    if (!text.empty() && text.front() == '[') {
        if (text.back() != ']' || !parse_ipv6(text.substr(1, text.size() - 2)))
            return ChainedError("invalid IPv6 address");
        return ascii_lower(text);
    }
    if (!special) return std::string(text);  // opaque host, as written
    std::string host = percent_decode(text);
    for (char& c : host) {
        if (forbidden_host_char(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return ChainedError("invalid international domain name");
        c = ascii_lower(c);
    }
    if (host.empty()) return ChainedError("empty host");
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
    // Leading and trailing spaces and control characters, and tabs and
    // line breaks anywhere, are not part of a URL.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url url;
    size_t i = 0;
    if (text.empty() || !is_alpha(text[0])) return ChainedError("relative URL without a base");
    while (i < text.size() &&
           (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':') return ChainedError("relative URL without a base");
    for (size_t k = 0; k < i; ++k) url.scheme += ascii_lower(text[k]);
    ++i;
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (special) {
        while (i < text.size() && is_slash(text[i])) ++i;
    } else if (text.compare(i, 2, "//") == 0) {
        i += 2;
    } else {
        return url;  // no authority (e.g. "mailto:someone")
    }
    size_t end = i;
    while (end < text.size() && !is_slash(text[end]) && text[end] != '?' && text[end] != '#') ++end;
    std::string_view authority = std::string_view(text).substr(i, end - i);

    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        url.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) url.password = percent_decode(userinfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }

    std::string_view host_text = authority;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_text = authority.substr(0, colon);
        const std::string_view port_text = authority.substr(colon + 1);
        if (!port_text.empty()) {
            long value = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return ChainedError("invalid port number");
                value = value * 10 + (c - '0');
                if (value > 65535) return ChainedError("invalid port number");
            }
            url.port = static_cast<int>(value);
        }
    }
    if (host_text.empty()) {
        if (special && url.scheme != "file") return ChainedError("empty host");
        if (url.port || !url.username.empty()) return ChainedError("empty host");
        return url;
    }
    auto host = parse_host(host_text, special);
    if (!host) return host.error();
    url.host = std::move(host.value());
    return url;
}

bool is_loopback_host(std::string_view host) {
    const std::string lowered = ascii_lower(host);
    // The fully qualified form names the same host, and every name under
    // "localhost" is loopback too.
    std::string_view name = lowered;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name == "localhost") return true;
    if (name.ends_with(".localhost")) {
        const std::string_view above = name.substr(0, name.size() - 10);
        return !above.empty() && above.front() != '.' && above.back() != '.' &&
               above.find("..") == std::string_view::npos;
    }
    // The unspecified address (0.0.0.0, ::) reaches this machine when
    // connected to, so a proxy would reach its own.
    if (!lowered.empty() && lowered.front() == '[' && lowered.back() == ']') {
        auto pieces = parse_ipv6(std::string_view(lowered).substr(1, lowered.size() - 2));
        if (!pieces) return false;
        const auto& p = *pieces;
        bool zero_prefix = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
        if (zero_prefix && p[5] == 0 && p[6] == 0 && (p[7] == 1 || p[7] == 0)) return true;  // ::1, ::
        if (!zero_prefix || p[5] != 0xFFFF) return false;
        return (p[6] >> 8) == 127 || (p[6] == 0 && p[7] == 0);  // ::ffff:127.x.y.z, ::ffff:0.0.0.0
    }
    if (!ends_in_number(lowered)) return false;
    auto dotted = parse_ipv4(lowered);
    return dotted && (dotted->rfind("127.", 0) == 0 || *dotted == "0.0.0.0");
}

std::optional<std::vector<std::uint8_t>> ip_address_bytes(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string_view::npos) {
        auto pieces = parse_ipv6(host);
        if (!pieces) return std::nullopt;
        std::vector<std::uint8_t> bytes;
        for (auto piece : *pieces) {
            bytes.push_back(static_cast<std::uint8_t>(piece >> 8));
            bytes.push_back(static_cast<std::uint8_t>(piece & 0xFF));
        }
        return bytes;
    }
    if (!ends_in_number(host)) return std::nullopt;
    auto dotted = parse_ipv4(host);
    if (!dotted) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    size_t start = 0;
    for (size_t i = 0; i <= dotted->size(); ++i) {
        if (i < dotted->size() && (*dotted)[i] != '.') continue;
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(dotted->substr(start, i - start))));
        start = i + 1;
    }
    return bytes;
}

namespace {

bool is_host_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
    return true;
}

bool is_host_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        if (!is_host_label(name.substr(start, dot - start))) return false;
        start = dot + 1;
    }
    return true;
}

// An IPv6 address, with a zone ("fe80::1%eth0") or not.
bool is_ipv6_address(std::string_view text) {
    const auto percent = text.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        if (zone.empty()) return false;
        for (char c : zone)
            if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
        text = text.substr(0, percent);
    }
    return text.find(':') != std::string_view::npos && parse_ipv6(text).has_value();
}

}  // namespace

bool is_host_name_or_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return is_ipv6_address(text.substr(1, text.size() - 2));
    // Dotted IPv4 addresses are host names by these rules.
    return is_ipv6_address(text) || is_host_name(text);
}

std::string percent_encode(std::string_view text) {
    return escape_bytes(text, SpaceAs::percent, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

std::string form_encode(std::string_view text) {
    return escape_bytes(text, SpaceAs::plus, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_';
    });
}

std::string append_query_pair(std::string_view url, std::string_view key, std::string_view value) {
    const auto hash = url.find('#');
    std::string head(url.substr(0, hash));
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
    const auto question = head.find('?');
    if (question == std::string::npos)
        head += '?';
    else if (question + 1 < head.size())
        head += '&';
    head += form_encode(key);
    head += '=';
    head += form_encode(value);
    head += fragment;
    return head;
}

}  // namespace tovik::http
