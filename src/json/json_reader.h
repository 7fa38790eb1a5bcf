// Reading JSON text strictly, by one set of rules wherever the launcher
// reads it (dock answers and request files, the release answer, pid files):
// one value and nothing but white space after it, arrays and objects nested
// at most max_json_nesting deep, no byte-order mark, and no number outside
// the binary64 range. Errors read "Failed to read JSON: " + the reason, a
// syntax error's with its place first ("line 1, column 2: ...").
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik {

inline constexpr int max_json_nesting = 128;

// Sees each member name as it is read, with the depth of its object (1 for
// the outermost): a document tree keeps only the last of two equal names.
using JsonKeyWatch = std::function<void(int depth, const std::string& key)>;

Result<nlohmann::json> read_json(std::string_view text, const JsonKeyWatch& watch = {});

// A reader that takes the value apart as it is read, by the same rules:
// it calls enter() and leave() around every array and object, and fail()
// to stop with its own reason.
class JsonEvents : public nlohmann::json_sax<nlohmann::json> {
public:
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override;

protected:
    bool enter() {
        if (++depth_ > max_json_nesting) return fail("recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }
    bool fail(std::string reason) {
        if (reason_.empty()) reason_ = std::move(reason);
        return false;
    }

private:
    friend Status read_json_events(std::string_view text, JsonEvents& events);
    int depth_ = 0;
    std::string reason_;
    std::size_t error_position_ = 0;  // the parser's count of the byte it stopped at; 0: none
};

Status read_json_events(std::string_view text, JsonEvents& events);

}  // namespace tovik
