#include "json/json_reader.h"

#include <stdexcept>

namespace tovik {
namespace {

// The parser would skip a byte-order mark silently; it is not JSON.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view byte_order_mark_reason = "expected value at line 1 column 1";

ChainedError unreadable(std::string_view reason) {
    return ChainedError("Failed to read JSON: " + std::string(reason));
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
    } catch (const std::exception& e) {
        return unreadable(e.what());
    }
}

Status read_json_events(std::string_view text, JsonEvents& events) {
    if (text.starts_with(byte_order_mark)) return unreadable(byte_order_mark_reason);
    bool read = false;
    try {
        read = nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        events.fail(e.what());
    }
    if (read) return success();
    return unreadable(events.reason_.empty() ? "invalid JSON" : events.reason_);
}

}  // namespace tovik
