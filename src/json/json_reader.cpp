#include "json/json_reader.h"

#include <algorithm>
#include <stdexcept>

namespace tovik {
namespace {

// The parser would skip a byte-order mark silently; it is not JSON.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view byte_order_mark_reason =
    "line 1, column 1: a byte-order mark, where a value was expected";

ChainedError unreadable(std::string_view reason) {
    return ChainedError("Failed to read JSON: " + std::string(reason));
}

// The library's message without its labels ("[json.exception.parse_error.101]
// parse error at line 1, column 2: "), which name its classes, not the fault.
std::string library_reason(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (what.starts_with("parse error")) {
        if (const auto end = what.find(": "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// "line L, column C: " for the parser's byte count `position` (1 for the
// first byte, one past the end for the end of the text); columns count
// characters, as an editor shows them.
std::string place(std::string_view text, std::size_t position) {
    const std::size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

ChainedError syntax_error(std::string_view text, std::size_t position, std::string_view what) {
    return unreadable(place(text, position) + library_reason(what));
}

struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, const JsonKeyWatch& watch) {
    using nlohmann::json;
    if (text.starts_with(byte_order_mark)) return unreadable(byte_order_mark_reason);
    int depth = 0;
    json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (++depth > max_json_nesting) throw Refusal("recursion limit exceeded");
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                --depth;
                break;
            case json::parse_event_t::key:
                if (watch) watch(depth, parsed.get_ref<const std::string&>());
                break;
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    // Numbers outside the binary64 range are refused by the parser itself
    // ("number overflow"), never read as infinite or null.
    try {
        return json::parse(text.begin(), text.end(), callback);
    } catch (const json::parse_error& e) {
        return syntax_error(text, e.byte, e.what());
    } catch (const std::exception& e) {
        return unreadable(library_reason(e.what()));
    }
}

Status read_json_events(std::string_view text, JsonEvents& events) {
    if (text.starts_with(byte_order_mark)) return unreadable(byte_order_mark_reason);
    bool read = false;
    try {
        read = nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        events.fail(library_reason(e.what()));
    }
    if (read) return success();
    if (events.error_position_ != 0) return syntax_error(text, events.error_position_, events.reason_);
    return unreadable(events.reason_.empty() ? "invalid JSON" : events.reason_);
}

bool JsonEvents::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // A reader's own refusal came first: it stays the reason.
    if (reason_.empty()) error_position_ = position;
    return fail(e.what());
}

}  // namespace tovik
