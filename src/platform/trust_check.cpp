// The walk of the trust check, the same on every host: from the root of
// the file system down to the entry, through every link on the way. Each
// host gives the facts of one entry (trust_check_host.h).
#include "platform/trust_check.h"

#include <deque>
#include <vector>

#include "platform/trust_check_host.h"

namespace tovik::platform {
namespace {

// As many links as the systems themselves follow in one path.
constexpr int link_limit = 40;

// The owner first: another user's entry is theirs to change, whatever its
// mode says.
std::optional<Untrusted> refusal(const Path& path, const trust_host::Entry& entry) {
    const std::string what = entry.link ? "it is a link that " : "it ";
    if (entry.foreign_owner)
        return Untrusted{path, what + "belongs to another user (" + *entry.foreign_owner + ")"};
    if (entry.foreign_writers)
        return Untrusted{path,
                         entry.link ? "it is a link and " + *entry.foreign_writers : *entry.foreign_writers};
    return std::nullopt;
}

}  // namespace

Result<std::optional<Untrusted>> find_untrusted(const Path& target) {
    auto start = trust_host::split_root(target);
    if (!start) return start.error();
    // The directories walked so far, none of them a link: the last one's
    // parent is the one before it, so ".." is taken from here.
    std::vector<Path> trail = {start->first};
    std::deque<Path> names(start->second.begin(), start->second.end());
    int links = 0;
    for (;;) {
        const Path current = trail.back();
        auto entry = trust_host::inspect(current);
        if (!entry) return entry.error();
        // Nothing there is nothing to distrust.
        if (!entry->exists) return std::optional<Untrusted>();
        if (auto refused = refusal(current, *entry)) return refused;
        if (entry->link) {
            if (++links > link_limit)
                return ChainedError("Unable to check " + path_display(target) +
                                    ": too many links on the way");
            auto resolved = trust_host::resolve(current);
            if (!resolved) return resolved.error();
            if (!*resolved) return std::optional<Untrusted>();
            // What the link leads to is walked from the root in turn: its
            // own parents could be anyone's.
            auto restart = trust_host::split_root(**resolved);
            if (!restart) return restart.error();
            names.insert(names.begin(), restart->second.begin(), restart->second.end());
            trail = {restart->first};
            continue;
        }
        Path name;
        while (name.empty() && !names.empty()) {
            name = std::move(names.front());
            names.pop_front();
            if (name == "..") {
                if (trail.size() > 1) trail.pop_back();
                name.clear();
            } else if (name == ".") {
                name.clear();
            }
        }
        if (name.empty()) return std::optional<Untrusted>();
        trail.push_back(trail.back() / name);
    }
}

}  // namespace tovik::platform
