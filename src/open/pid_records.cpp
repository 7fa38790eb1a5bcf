/*
 * Turns a directory of pid files into a map from process id to port and secret. Each entry goes
 * through the same steps: its name must parse as a pid, its content must be readable UTF-8 from a
 * regular file, and the JSON must have one of two shapes. An entry that fails a step is dropped
 * and the scan goes on; errors are kept for an unknown home directory, a failed listing, or no
 * record left at the end.
 */
#include "open/pid_records.h"

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/utf8.h"
#include "json/json_reader.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/path.h"
#include "settings/cache_dir.h"

namespace tovik::open {
namespace {

using nlohmann::json;

std::optional<std::int32_t> strict_port(const json& value) {
    // A fraction or an exponent makes a float even when the value is whole.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    // Holds for unsigned values too, so it must come second: 18446744073709551615 read as int64_t
    // would become -1 and pass the range check.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    // Only regular files: opening a FIFO blocks until someone writes to it,
    // and a device can be endless. A pid file is a few dozen bytes.
    constexpr std::size_t size_limit = 1 << 20;
    auto status = platform::file_status(path);
    if (!status || status->type != platform::FileType::file) return std::nullopt;
    auto content = platform::read_file(path, size_limit);
    if (!content || !is_valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

}  // namespace

std::optional<std::uint64_t> parse_pid_file_name(std::string_view name) {
    // Drops one sign only: "+12" gives 12, while "++12" and a lone "+" give nothing.
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying so that the sum below cannot wrap: after 1844674407370955161 a
        // digit 5 still fits, giving the 64-bit maximum, and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ProcData> parse_proc_data(std::string_view content) {
    // The document tree keeps the last of two equal keys, so duplicates of
    // the record's own members are counted while reading.
    int port_keys = 0;
    int secret_keys = 0;
    auto parsed = read_json(content, [&](int depth, const std::string& key) {
        // Keys of nested values do not count, so a "port" inside another member does not make the
        // record look duplicated.
        if (depth != 1) return;
        if (key == "port")
            ++port_keys;
        else if (key == "secret")
            ++secret_keys;
    });
    if (!parsed) return std::nullopt;
    const json& value = *parsed;

    // Both point into `parsed`, which lives to the end of the function, so the object and array
    // forms share the checks below.
    const json* port = nullptr;
    const json* secret = nullptr;
    if (value.is_object()) {
        // Exactly one of each also means that the at() calls below find their keys instead of
        // throwing.
        if (port_keys != 1 || secret_keys != 1) return std::nullopt;
        port = &value.at("port");
        secret = &value.at("secret");
    } else if (value.is_array() && value.size() == 2) {
        port = &value[0];
        secret = &value[1];
    } else {
        return std::nullopt;
    }
    auto port_number = strict_port(*port);
    if (!port_number || !secret->is_string()) return std::nullopt;
    return ProcData{*port_number, secret->get<std::string>()};
}

Result<PidRecords> read_pid_records() {
    auto home = platform::home_dir();
    if (!home) return ChainedError("Can't find any suitable Tovik to reuse");
    return read_pid_records_in(settings::default_cache_dir(*home) / "proc");
}

Result<PidRecords> read_pid_records_in(const std::filesystem::path& proc_dir) {
    TOVIK_LOG(info, "tovik",
              "Caches/proc dir: " + log::value(log::debug_form(platform::path_display(proc_dir))));

    auto entries = platform::list_directory(proc_dir);
    if (!entries) return entries.error();

    PidRecords records;
    for (const auto& entry : *entries) {
        auto name = platform::path_to_utf8(entry.path.filename());
        if (!name) continue;
        auto pid = parse_pid_file_name(*name);
        if (!pid) continue;
        auto content = read_text_file(entry.path);
        if (!content) continue;
        auto record = parse_proc_data(*content);
        if (!record) continue;
        // Names such as "7", "+7" and "007" give the same key; the valid record listed last
        // replaces the earlier ones.
        records[*pid] = std::move(*record);
    }

    // A successful result therefore holds at least one record.
    if (records.empty()) return ChainedError("Can't find any pid files in caches/proc directory");
    TOVIK_LOG(info, "tovik", "Pids: " + log::value(pid_records_debug_form(records)));
    return records;
}

std::string pid_records_debug_form(const PidRecords& records) {
    std::string text = "{";
    for (const auto& [pid, record] : records) {
        // Anything beyond the opening brace means an entry came before: two records give "{7:
        // {port: 80}, 9: {port: 81}}", in ascending pid order, and an empty map gives "{}".
        if (text.size() > 1) text += ", ";
        text += std::to_string(pid) + ": {port: " + std::to_string(record.port) + "}";
    }
    return text + "}";
}

}  // namespace tovik::open
