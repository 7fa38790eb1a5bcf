// The running-instance registry: one pid file per running editor instance in
// the proc directory of the default cache directory, read but never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::open {

// What a running instance announces: where it takes open requests and the
// secret they must carry. The secret is never logged.
struct ProcData {
    std::int32_t port = 0;
    std::string secret;
};

// Process id to record; the order is of no meaning to callers.
using PidRecords = std::map<std::uint64_t, ProcData>;

// A pid file name: optional "+", then decimal digits fitting 64 bits.
std::optional<std::uint64_t> parse_pid_file_name(std::string_view name);

// A pid file's content: {"port": P, "secret": S} (other members ignored, no
// duplicates) or [P, S], with white space around it and nothing else. P is
// an integer literal in the signed 32-bit range.
std::optional<ProcData> parse_proc_data(std::string_view content);

// The proc directory under the default cache directory of the user's home,
// with the unreadable, misnamed and invalid entries skipped silently.
[[nodiscard]] Result<PidRecords> read_pid_records();

// The same for a given proc directory.
[[nodiscard]] Result<PidRecords> read_pid_records_in(const std::filesystem::path& proc_dir);

// "{PID: {port: PORT}, ...}": ids and ports only.
std::string pid_records_debug_form(const PidRecords& records);

}  // namespace tovik::open
