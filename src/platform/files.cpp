// The parts of the file services that need no system call of their own.
#include "platform/files.h"

#include <utility>

namespace tovik::platform {

Status walk_tree(const Path& dir, const std::function<void(const DirectoryEntry&)>& visit) {
    // A list of directories still to list, not recursion: a deep tree must
    // not run the stack out.
    std::vector<Path> pending{dir};
    std::optional<ChainedError> first_error;
    while (!pending.empty()) {
        const Path current = std::move(pending.back());
        pending.pop_back();
        auto entries = list_directory(current);
        if (!entries) {
            if (!first_error) first_error = entries.error();
            continue;
        }
        for (const auto& entry : *entries) {
            visit(entry);
            if (entry.status.type == FileType::directory) pending.push_back(entry.path);
        }
    }
    if (first_error) return *first_error;
    return success();
}

}  // namespace tovik::platform
