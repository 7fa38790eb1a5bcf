/*
 * Passes the HTTP library's own text and header lines on to the log, with credentials masked on
 * the way. Informational text goes through as one record with the user parts of its URLs removed,
 * while a header block is cut into lines and each non-empty line becomes a record of its own. Both
 * paths drop line endings first.
 */
#include "http/library_log.h"

#include "base/ascii.h"
#include "log/log.h"
#include "settings/url_credentials.h"

namespace tovik::http {
namespace {

std::string_view strip_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Both levels are asked because text is recorded at debug and headers at trace.
bool library_log_enabled() {
    return log::enabled(log::Level::debug, library_target) || log::enabled(log::Level::trace, library_target);
}

void library_text(std::string_view text) {
    text = strip_line_end(text);
    if (!text.empty())
        log::library_record(log::Level::debug, library_target, settings::without_user_parts(text));
}

std::string mask_header_line(std::string_view line) {
    static constexpr std::string_view secret_headers[] = {"Authorization", "Proxy-Authorization",
                                                          "Tovik-CSRF-Token"};
    // A line without a colon, such as a status line, has no value to mask and passes unchanged.
    // "Authorization: Bearer x" becomes "Authorization: ***".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (auto secret : secret_headers)
        if (equals_ignoring_case(name, secret)) return std::string(line.substr(0, colon + 1)) + " ***";
    return std::string(line);
}

void library_headers(bool outgoing, std::string_view block) {
    if (!log::enabled(log::Level::trace, library_target)) return;
    size_t start = 0;
    while (start < block.size()) {
        auto end = block.find('\n', start);
        // An unterminated last line runs to the end of the block; start then passes block.size()
        // and the loop ends.
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = strip_line_end(block.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        log::library_record(log::Level::trace, library_target,
                            std::string(outgoing ? "> " : "< ") + mask_header_line(line));
    }
}

}  // namespace tovik::http
