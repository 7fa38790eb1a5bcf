// A tmpfs mounted for a test's lifetime (POSIX hosts; mounting needs root,
// so tests skip where it fails). Root writes through file modes, so a
// read-only mount is how tests give root a place it cannot write.
#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace tovik::test {

class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& at, const std::string& options) : at_(at) {
        std::filesystem::create_directories(at);
        mounted_ =
            run("/bin/mount", {"-t", "tmpfs", "-o", options, "tovik-test", at.string()}).exit_code == 0;
    }
    ~TmpfsMount() {
        if (mounted_) (void)run("/bin/umount", {"-l", at_.string()});
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    bool remount(const std::string& options) {
        return run("/bin/mount", {"-o", "remount," + options, at_.string()}).exit_code == 0;
    }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace tovik::test
