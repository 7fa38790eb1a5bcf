#include "open/open_paths.h"

#include "log/log.h"
#include "open/editor.h"
#include "open/instance_check.h"
#include "open/open_request.h"
#include "open/open_url.h"
#include "open/pid_records.h"

namespace tovik::open {
namespace {

// Offers the URL to each usable running instance; the first one that takes
// the message ends the attempt.
Status open_in_running_instance(const std::string& url) {
    auto records = read_pid_records();
    if (!records) return records.error();
    auto launcher = launcher_path();
    if (!launcher) return launcher.error();
    for (const auto& [pid, record] : *records) {
        if (!instance_is_usable(pid, *launcher)) continue;
        auto sent = send_open_request(pid, record.port, record.secret, url);
        if (sent) return success();
        // An instance that does not answer in time is worth a note (it
        // slowed the start down); other failures leave no trace. Either
        // way the next candidate is tried.
        if (sent.error().has_kind(ErrorKind::timeout))
            log::emit(
                log::Level::warn, "tovik", "Running instance did not take the open request in time",
                {log::Field::number("pid", static_cast<std::int64_t>(pid)), log::Field::error(sent.error())});
    }
    return ChainedError("Can't find any suitable Tovik to reuse");
}

}  // namespace

void open_paths(const std::vector<std::string>& paths, const std::string& working_dir) {
    const std::string url = open_url(paths, working_dir);
    TOVIK_LOG(info, "tovik", "Trying to open via socket");
    auto opened = open_in_running_instance(url);
    if (opened) return;
    log::emit(log::Level::warn, "tovik", "Can't open via socket due to", {log::Field::error(opened.error())});
    auto started = start_new_instance(url);
    if (!started)
        log::emit(log::Level::warn, "tovik", "Can't spawn a new instance of Tovik",
                  {log::Field::error(started.error())});
}

}  // namespace tovik::open
