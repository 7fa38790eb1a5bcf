#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "log/filter.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tovik::log {
namespace {

// Fixed once at set-up; read without locking afterwards.
Filter g_filter = parse_filter("").filter;
std::atomic<int> g_max_level{static_cast<int>(Level::error)};

std::mutex g_secrets_lock;
std::vector<std::string> g_secrets;

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return " WARN";
        case Level::info:
            return " INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
        case Level::off:
            break;
    }
    return "  OFF";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::error:
            return "\x1b[31m";
        case Level::warn:
            return "\x1b[33m";
        case Level::info:
            return "\x1b[32m";
        case Level::debug:
            return "\x1b[34m";
        case Level::trace:
            return "\x1b[35m";
        case Level::off:
            break;
    }
    return "";
}

void append_padded(std::string& out, long long value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends text[begin, end) to `out`, each registered secret that stands
// there as a whole token replaced by "***". The text around the range
// decides whether an occurrence is glued to a letter or digit. Secrets are
// tried longest first, so that a secret holding another is masked whole.
void append_masked(std::string& out, std::string_view text, std::size_t begin, std::size_t end) {
    std::lock_guard<std::mutex> guard(g_secrets_lock);
    std::size_t i = begin;
    while (i < end) {
        bool matched = false;
        for (const auto& secret : g_secrets) {
            if (secret.size() > end - i || text.compare(i, secret.size(), secret) != 0) continue;
            const std::size_t after = i + secret.size();
            if (i > 0 && is_word_char(text[i - 1]) && is_word_char(secret.front())) continue;
            if (after < text.size() && is_word_char(text[after]) && is_word_char(secret.back())) continue;
            out += "***";
            i = after;
            matched = true;
            break;
        }
        if (!matched) out += text[i++];
    }
}

void append_masked(std::string& out, std::string_view text) { append_masked(out, text, 0, text.size()); }

void append_escaped_char(std::string& out, char32_t c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\0':
            out += "\\0";
            return;
        default:
            out += "\\u{";
            if (c >= 0x10) out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
            out += '}';
    }
}

// Appends `text` with its control characters (C0, DEL, C1) and the bytes
// that are no well-formed UTF-8 escaped; `quoted` escapes the double quote
// and the backslash too, for a text written between double quotes. A lone
// byte 0x9b is a control sequence introducer to a terminal that reads
// 8-bit controls, hence the bytes outside UTF-8.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            ++i;
        } else if (length == 1 && (byte < 0x20 || byte == 0x7f)) {
            append_escaped_char(out, byte);
            ++i;
        } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            append_escaped_char(out, static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
            i += 2;
        } else {
            if (quoted && (byte == '"' || byte == '\\')) out += '\\';
            out.append(text, i, length);
            i += length;
        }
    }
}

// Only the values of a message are masked and escaped: its fixed texts are
// the program's own and stay as written, whatever a secret happens to be.
void append_message(std::string& out, const Message& message) {
    const std::string& text = message.text();
    std::size_t at = 0;
    std::string value;
    for (const auto& [begin, end] : message.values()) {
        out.append(text, at, begin - at);
        value.clear();
        append_masked(value, text, begin, end);
        append_escaped(out, value, false);
        at = end;
    }
    out.append(text, at, std::string::npos);
}

std::mutex g_writer_lock;
LineWriter* g_writer = nullptr;

void write_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_writer_lock);
    if (g_writer != nullptr)
        g_writer->write_line(line);
    else
        (void)platform::write_stdout(line);  // a failed log write is ignored
}

void install(std::string_view directives) {
    ParsedFilter parsed = parse_filter(directives);
    for (const auto& note : parsed.notes) (void)platform::write_stderr(note + "\n");
    g_filter = std::move(parsed.filter);
    g_max_level.store(static_cast<int>(g_filter.max_level()));
}

}  // namespace

std::string format_timestamp(std::int64_t micros) {
    long long days = micros / 86'400'000'000LL;
    long long rest = micros % 86'400'000'000LL;
    if (rest < 0) {
        rest += 86'400'000'000LL;
        --days;
    }
    long long year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    std::string out;
    if (year > 9999) {
        out += '+';
        out += std::to_string(year);
    } else if (year < 0) {
        out += '-';
        append_padded(out, -year, 4);
    } else {
        append_padded(out, year, 4);
    }
    out += '-';
    append_padded(out, month, 2);
    out += '-';
    append_padded(out, day, 2);
    out += 'T';
    append_padded(out, rest / 3'600'000'000LL, 2);
    out += ':';
    append_padded(out, rest / 60'000'000LL % 60, 2);
    out += ':';
    append_padded(out, rest / 1'000'000LL % 60, 2);
    out += '.';
    append_padded(out, rest % 1'000'000LL, 6);
    out += 'Z';
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string debug_form(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string debug_form(const platform::Command& command) {
    std::string text = debug_form(platform::path_display(command.program));
    for (const auto& arg : command.args) {
        text += ' ';
        text += debug_form(arg);
    }
    return text;
}

std::string format_line(std::int64_t micros_since_epoch, Level level, std::string_view target,
                        const Message& message, std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(128 + message.text().size());
    line += dim;
    line += format_timestamp(micros_since_epoch);
    line += reset;
    line += ' ';
    line += level_colour(level);
    line += level_text(level);
    line += reset;
    line += ' ';
    line += dim;
    line += target;
    line += ':';
    line += reset;
    line += ' ';
    append_message(line, message);
    for (const auto& field : fields) {
        line += ' ';
        line += italic;
        line += field.name;
        line += reset;
        line += dim;
        line += '=';
        line += reset;
        // Masked in the value's own text, before escaping, so that an
        // escape never hides a secret or glues one to a letter.
        std::string value;
        append_masked(value, field.value);
        if (field.kind == Field::Kind::text)
            line += debug_form(value);
        else if (field.fixed)
            line += value;
        else
            append_escaped(line, value, false);
    }
    line += '\n';
    return line;
}

void setup() {
    auto value = platform::get_env("TOVIK_LOG");
    install(value.present && value.unicode ? std::string_view(value.text) : std::string_view());
}

void setup_from(std::string_view directives) { install(directives); }

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    return level != Level::off && level <= g_filter.level_for(target);
}

Level max_level() { return static_cast<Level>(g_max_level.load()); }

void emit(Level level, std::string_view target, const Message& message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    write_line(format_line(now_micros(), level, target, message, fields));
}

void library_record(Level level, std::string_view target, std::string_view text) {
    if (!enabled(level, target)) return;
    write_line(format_line(now_micros(), level, target, std::string(text), {}));
}

void set_line_writer(LineWriter* writer) {
    std::lock_guard<std::mutex> guard(g_writer_lock);
    g_writer = writer;
}

void remove_line_writer(LineWriter* writer) {
    std::lock_guard<std::mutex> guard(g_writer_lock);
    if (g_writer == writer) g_writer = nullptr;
}

void register_secret(std::string_view secret) {
    if (secret.empty()) return;
    std::lock_guard<std::mutex> guard(g_secrets_lock);
    if (std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end()) return;
    // Longest first: see append_masked.
    auto at = std::find_if(g_secrets.begin(), g_secrets.end(),
                           [&](const std::string& known) { return known.size() < secret.size(); });
    g_secrets.emplace(at, secret);
}

namespace {

// The password of the user part at the start of `rest` (the text after the
// scheme), if there is one.
std::optional<std::string_view> password_of_authority(std::string_view rest) {
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view user_info = authority.substr(0, at);
    const auto colon = user_info.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return user_info.substr(colon + 1);
}

// The length of a leading "scheme:" in `text`, or 0.
std::size_t scheme_prefix(std::string_view text) {
    if (text.empty() || !is_word_char(text[0]) || (text[0] >= '0' && text[0] <= '9')) return 0;
    std::size_t i = 1;
    while (i < text.size() && (is_word_char(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

}  // namespace

std::vector<std::string_view> url_passwords(std::string_view url) {
    std::vector<std::string_view> found;
    // A parser takes any number of slashes (or backslashes) after the
    // scheme of http and https.
    auto add_after = [&](std::size_t start) {
        std::string_view rest = url.substr(start);
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        if (auto password = password_of_authority(rest); password && !password->empty())
            found.push_back(*password);
    };
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        add_after(scheme_end + 3);
        return found;
    }
    if (const std::size_t scheme = scheme_prefix(url); scheme != 0) add_after(scheme);
    add_after(0);
    return found;
}

void register_url_password(std::string_view url) {
    for (std::string_view password : url_passwords(url)) {
        register_secret(password);
        register_secret(percent_decode(password));
    }
}

std::string masked(std::string_view text) {
    std::string out;
    append_masked(out, text);
    return out;
}

std::string cause_lines(const ChainedError& error) {
    // A text of the program's own that spans lines (the resolution
    // failure's advice) is written on one, so that each cause stays one
    // line; any other text may come from outside and has its controls escaped.
    auto one_line = [](std::string_view text) {
        std::string out;
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view piece = text.substr(start, end - start);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r'))
                piece.remove_suffix(1);
            if (!piece.empty()) {
                if (!out.empty()) out += ' ';
                out += piece;
            }
            start = end + 1;
        }
        return out;
    };
    std::string lines;
    for (const ChainedError* e = error.cause(); e != nullptr; e = e->cause()) {
        const std::string text = masked(e->message());
        lines += "  caused by: " + (e->message_is_fixed() ? one_line(text) : escape_controls(text)) + "\n";
    }
    for (const ChainedError* e = &error; e != nullptr; e = e->cause())
        if (e->hint() != nullptr) lines += "  hint: " + escape_controls(masked(*e->hint())) + "\n";
    return lines;
}

void exit_with_error(std::string_view message, const ChainedError& error) {
    if (error.has_kind(ErrorKind::output_failed) || error.has_kind(ErrorKind::output_closed))
        exit_with_output_error(error);
    if (enabled(Level::error, "tovik")) {
        emit(Level::error, "tovik", Message::fixed(message), {Field::error(error)});
        // Standard error may be closed or full: nothing more can be said then.
        if (const std::string causes = cause_lines(error); !causes.empty())
            (void)platform::write_stderr(causes);
    }
    // Worker threads may still run: end at once, without destructors.
    std::_Exit(1);
}

void exit_with_output_error(const ChainedError& error) {
    const ChainedError* cause = &error;
    for (const ChainedError* e = &error; e != nullptr; e = e->cause()) {
        if (e->kind() == ErrorKind::output_closed) std::_Exit(1);  // nobody is reading
        if (e->kind() == ErrorKind::output_failed) cause = e;
    }
    (void)platform::write_stderr("error: " + escape_controls(masked(cause->message())) + "\n");
    std::_Exit(1);
}

}  // namespace tovik::log
