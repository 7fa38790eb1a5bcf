// Structured log output: events with level, target, message and fields,
// filtered by the TOVIK_LOG directives and written one line at a time to
// standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovik::platform {
struct Command;
}

namespace tovik::log {

// Ordered by verbosity: a filter level admits every event at or below it.
enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
    enum class Kind { error, text, number };
    std::string_view name;
    Kind kind;
    std::string value;
    // An error field whose text is the program's own, written as is.
    bool fixed = false;

    // `error`: the display text of a ChainedError, unquoted; its control
    // characters escaped unless it is one of the program's own texts.
    static Field error(const ChainedError& e) {
        return {"error", Kind::error, e.message(), e.message_is_fixed()};
    }
    // A text field, written in double quotes with escapes.
    static Field text(std::string_view name, std::string value) {
        return {name, Kind::text, std::move(value), false};
    }
    static Field number(std::string_view name, std::int64_t value) {
        return {name, Kind::number, std::to_string(value), false};
    }
};

// A value set into a message: `"Pids: " + log::value(text)`.
struct Value {
    std::string text;
};
inline Value value(std::string text) { return {std::move(text)}; }

// The text of an event: the program's own fixed texts, which masking never
// changes, and the values set between them, where secrets are masked and
// control characters escaped (escape_controls).
class Message {
public:
    // A fixed text of the program.
    Message(const char* fixed) : text_(fixed) {}
    // A text made at run time: all of it is a value.
    Message(std::string value) : text_(std::move(value)), values_{{0, text_.size()}} {}
    static Message fixed(std::string_view text) { return Message(std::string(text), {}); }

    Message& operator+=(const Value& value) {
        values_.emplace_back(text_.size(), text_.size() + value.text.size());
        text_ += value.text;
        return *this;
    }
    Message& operator+=(const char* fixed) {
        text_ += fixed;
        return *this;
    }

    const std::string& text() const { return text_; }
    // Where the values stand in text(), as [begin, end) offsets.
    const std::vector<std::pair<std::size_t, std::size_t>>& values() const { return values_; }

private:
    Message(std::string text, std::vector<std::pair<std::size_t, std::size_t>> values)
        : text_(std::move(text)), values_(std::move(values)) {}
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> values_;
};

inline Message operator+(Message message, const Value& value) { return std::move(message += value); }
inline Message operator+(Message message, const char* fixed) { return std::move(message += fixed); }
inline Message operator+(const char* fixed, const Value& value) { return Message(fixed) + value; }

// Reads TOVIK_LOG and installs the filter; notes about rejected directives
// go to standard error. Called once, first thing in main.
void setup();

// Installs a filter from directive text directly (tests and set-up).
void setup_from(std::string_view directives);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// The most verbose level any directive admits; library logging is set to it.
Level max_level();

// Writes one event if the filter admits it.
void emit(Level level, std::string_view target, const Message& message,
          std::initializer_list<Field> fields = {});

// Records of the libraries the program uses (HTTP client, TLS) enter here,
// under their own target; registered secrets are masked in all of the text,
// and its control characters are escaped.
void library_record(Level level, std::string_view target, std::string_view text);

// Something else drawn on the terminal below the log lines (the progress
// bars): while installed, every log line is handed to it, so that it can
// take its own output away, write the line and draw again.
class LineWriter {
public:
    virtual void write_line(const std::string& line) = 0;

protected:
    ~LineWriter() = default;
};

// Installs `writer`; nullptr writes lines to standard output directly.
void set_line_writer(LineWriter* writer);
// Uninstalls `writer` if it is the one installed.
void remove_line_writer(LineWriter* writer);

// Texts that must never reach a log line (the dock token, passwords of
// configured URLs and proxies, the Base64 form of credentials): masked as
// "***" in the values of messages, in field values and in library records,
// wherever one stands as a whole token, that is not glued to a letter or
// digit on a side where it begins or ends with one (so that a short secret
// leaves the words around it alone). Each text is kept once, however often
// it is registered.
void register_secret(std::string_view secret);

// The passwords a configured URL may carry, found in the text itself so
// that one the URL parser refuses is found too (a "#" or "?" in a password
// ends the host part for the parser, and the URL is then shown as written):
// the user part runs from after "://" to the last "@" before the first "/",
// and its password follows the first ":" in it. A text without "://" is
// read both after its scheme (http:user:pw@host, which parses) and from its
// start (user:pw@host), as either may be meant.
std::vector<std::string_view> url_passwords(std::string_view url);

// Registers each of url_passwords(url) as a secret, as written and
// percent-decoded.
void register_url_password(std::string_view url);

// `text` with the registered secrets masked as above: for texts that leave
// the program by another way than a log line.
std::string masked(std::string_view text);

// The ERROR event for a failed command; when it is written, the causes of
// `error` and any hints follow on standard error (cause_lines); then exit
// status 1. The only place below main that ends the process. A failure to write standard output,
// where the ERROR line would go too, ends as exit_with_output_error.
[[noreturn]] void exit_with_error(std::string_view message, const ChainedError& error);

// What follows the ERROR line on standard error: "  caused by: " and each
// cause of `error`, outermost first, then "  hint: " and each hint of the
// chain; one line each, secrets masked, control characters escaped (the
// program's own texts that span lines are joined into one instead). Empty
// when there is neither.
std::string cause_lines(const ChainedError& error);

// Standard output could not be written: a note on standard error (none when
// the reader went away), then exit status 1.
[[noreturn]] void exit_with_output_error(const ChainedError& error);

// Text from outside as it may reach a terminal: every control character
// (C0, DEL, and C1, U+0080 to U+009F) escaped as \n, \r, \t, \0 or \u{1b},
// and every byte that is not part of well-formed UTF-8 as \xHH, so that it
// can neither break a line nor drive the terminal. Other text is unchanged.
std::string escape_controls(std::string_view text);

// How paths, texts and commands appear inside messages: double quotes,
// with backslash and double quote escaped, and control characters as in
// escape_controls.
std::string debug_form(std::string_view text);
// A command: its program's debug form, then a space and each argument's.
std::string debug_form(const platform::Command& command);

// YYYY-MM-DDTHH:MM:SS.ffffffZ in UTC ("+" before years above 9999).
std::string format_timestamp(std::int64_t micros_since_epoch);

// Builds the complete line for an event at the given time, secrets masked
// (no filtering); exposed for tests.
std::string format_line(std::int64_t micros_since_epoch, Level level, std::string_view target,
                        const Message& message, std::initializer_list<Field> fields);

}  // namespace tovik::log

// Convenience: emit only when enabled, so that messages are built lazily.
#define TOVIK_LOG(level, target, ...)                                            \
    do {                                                                         \
        if (::tovik::log::enabled(::tovik::log::Level::level, target))           \
            ::tovik::log::emit(::tovik::log::Level::level, target, __VA_ARGS__); \
    } while (false)
