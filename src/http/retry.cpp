/*
 * Turns a failed attempt's number and the server's Retry-After text into a wait, and sleeps it.
 * parse_retry_after reads the text as seconds or as a date, wait_after weighs the result against
 * the back-off, and drawn_wait fixes the final length just once, for real_sleep or for a caller
 * that wants to announce it first. The functions share no state; the current time and the random
 * draw are passed in as arguments, except that drawn_wait fetches its own random bytes.
 */
#include "http/retry.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/host.h"

namespace tovik::http {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither characters nor overflow: callers pass only what all_digits accepted, and at most
// nine digits, which fit an int.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

std::optional<unsigned> month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < months.size(); ++i)
        if (months[i] == name) return i + 1;
    return std::nullopt;
}

bool is_weekday(std::string_view name) {
    static constexpr std::array<std::string_view, 7> days = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                             "Friday", "Saturday", "Sunday"};
    for (std::string_view day : days)
        if (name == day || name == day.substr(0, 3)) return true;
    return false;
}

// "HH:MM:SS" as seconds of the day.
std::optional<int> time_of_day(std::string_view text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
    const std::string_view h = text.substr(0, 2), m = text.substr(3, 2), s = text.substr(6, 2);
    if (!all_digits(h) || !all_digits(m) || !all_digits(s)) return std::nullopt;
    // A 60th second is let through for leap seconds, so 23:59:60 gives 86400, the first second of
    // the next day.
    if (number(h) > 23 || number(m) > 59 || number(s) > 60) return std::nullopt;
    return number(h) * 3600 + number(m) * 60 + number(s);
}

// The three forms of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text, int current_year) {
    std::vector<std::string_view> words;
    const bool with_comma = text.find(',') != std::string_view::npos;
    std::size_t start = 0;
    // Runs one step past the end so that the last word is closed like the others. Empty words are
    // dropped, which absorbs the space after a comma and the double space in "Nov  6".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool separator =
            i == text.size() || text[i] == ' ' || (with_comma && (text[i] == ',' || text[i] == '-'));
        if (!separator) continue;
        if (i > start) words.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    std::string_view day, month, year, time;
    // Splitting at '-' as well gives both comma forms the same six words: weekday, day, month,
    // year, time, GMT.
    if (with_comma && words.size() == 6 && words[5] == "GMT") {
        day = words[1], month = words[2], year = words[3], time = words[4];
    } else if (!with_comma && words.size() == 5) {
        month = words[1], day = words[2], time = words[3], year = words[4];
    } else {
        return std::nullopt;
    }
    if (!is_weekday(words[0]) || !all_digits(day) || day.size() > 2 || !all_digits(year)) return std::nullopt;
    auto m = month_number(month);
    auto seconds = time_of_day(time);
    if (!m || !seconds) return std::nullopt;
    int y = 0;
    if (year.size() == 4) {
        y = number(year);
    } else if (year.size() == 2 && with_comma) {
        // A two-digit year more than 50 years ahead is one of the last century.
        y = current_year / 100 * 100 + number(year);
        // With 2024 as the current year, "94" becomes 2094, beyond 2074, and so 1994; "60" stays
        // 2060.
        if (y > current_year + 50) y -= 100;
    } else {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(*m),
                                           std::chrono::day(static_cast<unsigned>(number(day)))};
    // Day and month were only read as numbers and names so far; this turns away day 0 or 31
    // February.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::seconds(*seconds);
}

}  // namespace

Wait drawn_wait(Wait wait) {
    // A second draw would give another length than the one already announced.
    if (wait.length) return wait;
    double seconds = wait.seconds;
    if (!wait.asked) {
        // Without random bytes the wait is as scheduled.
        if (auto bytes = platform::random_bytes(4); bytes && bytes->size() == 4) {
            // The first byte is the most significant, so the draw covers the whole 32-bit range.
            const std::uint32_t draw = static_cast<std::uint32_t>((*bytes)[0]) << 24 |
                                       static_cast<std::uint32_t>((*bytes)[1]) << 16 |
                                       static_cast<std::uint32_t>((*bytes)[2]) << 8 | (*bytes)[3];
            seconds = jittered(seconds, draw);
        }
    }
    wait.length = seconds;
    return wait;
}

// The draw is made on a copy, so the caller's wait does not learn the length slept. The length is
// set on every path through drawn_wait.
void real_sleep(const Wait& wait) { platform::sleep_seconds(*drawn_wait(wait).length); }

double jittered(double seconds, std::uint32_t draw) {
    // The draw divided by 2^32 is at least 0 and below 1, so a 4-second wait becomes 2 seconds for
    // draw 0, 4 for 2^31 and just under 6 for the largest.
    return seconds * (longest_jitter_factor - 1.0 + static_cast<double>(draw) / 4294967296.0);
}

Wait wait_after(int attempt, std::optional<double> retry_after) {
    const double scheduled = backoff_seconds(attempt);
    // After attempt 3 the schedule says 8 seconds: a server's 5 leaves it at 8, 20 is taken as
    // asked, and 300 is cut to 60.
    if (retry_after && *retry_after > scheduled)
        return {std::min(*retry_after, retry_after_cap_seconds), true};
    return {scheduled, false};
}

std::optional<double> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // An empty value is not a number here; it fails as a date too and gives nothing.
    if (all_digits(value)) {
        // Far beyond the cap either way; no need to read further.
        if (value.size() > 9) return 1e9;
        return static_cast<double>(number(value));
    }
    // The current year, in UTC, is needed only to place a two-digit year in its century.
    const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
    auto date = parse_http_date(value, static_cast<int>(today.year()));
    if (!date) return std::nullopt;
    // Keeps the fraction of a second in `now`, so the result is seldom a whole number.
    const std::chrono::duration<double> left = *date - now;
    return std::max(0.0, left.count());
}

}  // namespace tovik::http
