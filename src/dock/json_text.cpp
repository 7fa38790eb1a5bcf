/*
 * Converts between JSON text and nlohmann values, turning the library's exceptions into error
 * results. Parsing applies its limits in a callback while the tree is being built, so a refused
 * text never yields a value. The number test is shared with check_numbers, which walks trees that
 * are already built.
 */
#include "dock/json_text.h"

#include <cmath>
#include <stdexcept>

namespace tovik::dock {
namespace {

// Thrown out of the parser callback to abandon the parse; the catch below gives it the same prefix
// as a syntax error.
struct ParseRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool finite_number(const nlohmann::json& value) {
    return !value.is_number_float() || std::isfinite(value.get<double>());
}

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
    using nlohmann::json;
    // The parser would skip a byte-order mark silently; it is not JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return ChainedError("Failed to read JSON: expected value at line 1 column 1");
    json::parser_callback_t limits = [](int depth, json::parse_event_t event, json& parsed) {
        // The outermost array or object arrives with depth 0, so 128 levels pass and the 129th is
        // refused.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= max_json_nesting)
            throw ParseRefusal("recursion limit exceeded");
        if (event == json::parse_event_t::value && !finite_number(parsed))
            throw ParseRefusal("number out of range");
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), limits);
    } catch (const std::exception& e) {
        return ChainedError(std::string("Failed to read JSON: ") + e.what());
    }
}

Status check_numbers(const nlohmann::json& value) {
    if (!finite_number(value)) return ChainedError("Failed to read JSON: number out of range");
    if (value.is_structured())
        for (const auto& item : value) TOVIK_TRY(check_numbers(item));
    return success();
}

Result<std::string> compact_json(const nlohmann::json& value) {
    try {
        // Strict mode throws on a string that is not valid UTF-8, so bad bytes become an error
        // rather than altered text.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return ChainedError(std::string("Failed to write JSON: ") + e.what());
    }
}

std::string json_string(std::string_view text) {
    // Our own texts are valid UTF-8; replacement keeps this total anyway.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovik::dock
