// The open URL built from paths as typed: NUL bytes in the input separate
// the paths, the last piece is the working directory. Every piece must come
// back unchanged from the URL's query, and the URL holds only unreserved
// characters, "%XX", and the query's own "=" and "&".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "open/open_url.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case hex is not what the encoder writes
}

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) std::abort();
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) std::abort();
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    const std::string working_dir = pieces.back();
    pieces.pop_back();

    const std::string url = tovik::open::open_url(pieces, working_dir);
    const std::string_view prefix = "tovik://open?";
    if (!std::string_view(url).starts_with(prefix)) std::abort();
    std::string_view query = std::string_view(url).substr(prefix.size());

    std::vector<std::pair<std::string, std::string>> members;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        std::string_view member = query.substr(0, end);
        const std::size_t eq = member.find('=');
        if (eq == std::string_view::npos) std::abort();
        for (char c : member.substr(eq + 1))
            if (!unreserved(c) && c != '%') std::abort();
        members.emplace_back(std::string(member.substr(0, eq)), decode(member.substr(eq + 1)));
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    if (members.size() != pieces.size() + 2) std::abort();
    if (members.front() != std::pair<std::string, std::string>("args_count", std::to_string(pieces.size())))
        std::abort();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (members[i + 1].first != "arg_" + std::to_string(i) || members[i + 1].second != pieces[i])
            std::abort();
    }
    if (members.back() != std::pair<std::string, std::string>("pwd", working_dir)) std::abort();
    return 0;
}
