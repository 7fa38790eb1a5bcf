// The parts of the loopback service both hosts share: the text forms of
// addresses, read and written here alike for every host.
#include "platform/loopback.h"

#include <vector>

#include "platform/loopback_peers.h"

namespace tovik::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 lies outside 0 to 15, so ipv6_groups can tell a bad character from a digit.
    return -1;
}

// "a.b.c.d", each part a decimal number up to 255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        // Taking three digits at most keeps value below 1000. A fourth digit stays unread and
        // fails the next check: "1270.0.0.1" reads 127, then finds '0' where a dot is needed.
        while (at < text.size() && is_digit(text[at]) && at - start < 3)
            value = value * 10 + (text[at++] - '0');
        // A lone "0" passes, while "01" and "256" are refused.
        if (at == start || value > 255 || (at - start > 1 && text[start] == '0')) return std::nullopt;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return bytes;
}

// The 16-bit groups of one side of an IPv6 address's "::", the last one
// possibly an IPv4 address (two groups); nothing when malformed.
std::optional<std::vector<std::uint16_t>> ipv6_groups(std::string_view text, bool ipv4_tail) {
    std::vector<std::uint16_t> groups;
    // An empty side is valid next to "::", as the head of "::1" is. A wholly empty address also
    // passes here, but parse_ipv6 then counts 0 groups instead of 8.
    if (text.empty()) return groups;
    for (;;) {
        const std::size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (colon == std::string_view::npos && ipv4_tail && piece.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(piece);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return groups;
        }
        // An empty piece comes from a stray colon, as in "1:" or ":1". The limit of four digits
        // keeps value within 16 bits.
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            const int digit = hex_value(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) return groups;
        text.remove_prefix(colon + 1);
    }
}

// The textual IPv6 forms: eight groups, or fewer around one "::", with an
// IPv4 address for the last two groups allowed.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    // Searching from gap + 1 rather than gap + 2 also catches ":::".
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
        return std::nullopt;
    const bool gapped = gap != std::string_view::npos;
    auto head = ipv6_groups(gapped ? text.substr(0, gap) : text, !gapped);
    auto tail = ipv6_groups(gapped ? text.substr(gap + 2) : std::string_view(), true);
    if (!head || !tail) return std::nullopt;
    const std::size_t count = head->size() + tail->size();
    // "::" has to stand for at least one group, so no more than seven may be written beside it.
    if (gapped ? count > 7 : count != 8) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    auto put = [&bytes](std::size_t group, std::uint16_t value) {
        bytes[2 * group] = static_cast<std::uint8_t>(value >> 8);
        bytes[2 * group + 1] = static_cast<std::uint8_t>(value & 0xff);
    };
    for (std::size_t i = 0; i < head->size(); ++i) put(i, (*head)[i]);
    // The tail is aligned to the end: in "fe80::1:2" its two groups go to places 6 and 7, and the
    // groups between stay zero.
    for (std::size_t i = 0; i < tail->size(); ++i) put(8 - tail->size() + i, (*tail)[i]);
    return bytes;
}

std::optional<TcpEnd> parse_end(std::string_view text, int port) {
    if (auto v4 = parse_ipv4(text)) return tcp_end(false, v4->data(), port);
    if (auto v6 = parse_ipv6(text)) return tcp_end(true, v6->data(), port);
    return std::nullopt;
}

}  // namespace

std::optional<ConnectionEnds> connection_ends(std::string_view local_address, int local_port,
                                              std::string_view remote_address, int remote_port) {
    auto local = parse_end(local_address, local_port);
    auto remote = parse_end(remote_address, remote_port);
    if (!local || !remote) return std::nullopt;
    return ConnectionEnds{*local, *remote};
}

std::string loopback_text(Loopback address, int port) {
    return (address == Loopback::ipv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

std::string tcp_end_text(const TcpEnd& end) {
    std::string text;
    if (!end.ipv6) {
        for (std::size_t i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(end.address[i]);
        return text + ":" + std::to_string(end.port);
    }
    unsigned groups[8];
    for (std::size_t i = 0; i < 8; ++i) groups[i] = end.address[2 * i] * 256u + end.address[2 * i + 1];
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs, and a single zero group is
        // never shortened: 1:0:0:2:0:0:3:4 is written 1::2:0:0:3:4.
        if (j - i > run_length && j - i > 1) run_start = i, run_length = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    text = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            text += "::";
            // The loop's own increment adds the last step past the run.
            i += run_length - 1;
            continue;
        }
        // The group after the run needs no colon, as "::" already ends in one. Without a run the
        // sum is -1, which i never equals.
        if (i > 0 && i != run_start + run_length) text += ':';
        std::string group;
        // Digits are built from the lowest up, so 0x0db8 gives "db8"; the empty test lets a zero
        // group still print "0".
        for (unsigned g = groups[i]; g != 0 || group.empty(); g /= 16)
            group.insert(group.begin(), digits[g % 16]);
        text += group;
    }
    return text + "]:" + std::to_string(end.port);
}

}  // namespace tovik::platform
