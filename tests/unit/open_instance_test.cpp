/*
 * Checks how instance_is_usable judges a process id and a launcher path taken together. Each table
 * row gives the expected verdict and the log lines that must or must not appear with it. The test
 * process plays the live instance, so the folder of its own binary serves as the installation root
 * that a launcher path has to lie under.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "open/editor.h"
#include "open/instance_check.h"

namespace tovik::open {
namespace {

// This test process stands in for a running instance: its image is the
// test binary.
struct InstanceCase {
    std::string name;
    std::uint64_t pid;
    std::filesystem::path launcher;
    bool usable;
    bool processing_event;
    bool warn_event;
};

TEST(OpenInstance, AcceptsOnlyLiveProcessesOfTheSameInstallation) {
#ifdef _WIN32
    GTEST_SKIP() << "finds its own process id through /proc; the end-to-end tests cover Windows";
#endif
    auto self = launcher_path();  // the test binary, resolved
    ASSERT_TRUE(self.ok());
    // /proc/self is a link whose target is the id of the process reading it, in decimal, so
    // std::stoull can take the whole target.
    const auto own_pid =
        static_cast<std::uint64_t>(std::stoull(std::filesystem::read_symlink("/proc/self").string()));
    const auto install_root = self->parent_path();

    const InstanceCase cases[] = {
        {"same installation", own_pid, install_root / "app" / "bin" / "tovik", true, true, false},
        {"other installation", own_pid, "/elsewhere/app/bin/tovik", false, true, true},
        {"no such process", 999999999, install_root / "app" / "bin" / "tovik", false, false, false},
        {"process id zero", 0, install_root / "app" / "bin" / "tovik", false, false, false},
    };
    // The processing event is looked for in the captured output, so the level is set before the
    // first case runs.
    log::setup_from("info");
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const bool usable = instance_is_usable(c.pid, c.launcher);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(usable, c.usable) << c.name;
        const std::string processing =
            "Processing executable: " + log::debug_form(self->string()) + " with " + std::to_string(c.pid);
        EXPECT_EQ(output.find(processing) != std::string::npos, c.processing_event) << c.name << output;
        const std::string warn = "Current exec: " + log::debug_form(c.launcher.string()) +
                                 " doesn't start with parent: " + log::debug_form(install_root.string());
        EXPECT_EQ(output.find(warn) != std::string::npos, c.warn_event) << c.name << output;
        // This catches a warning in other words too: a process id that is zero or not running must
        // be turned down without one.
        EXPECT_EQ(output.find("WARN") != std::string::npos, c.warn_event) << c.name << output;
    }
    log::setup_from("");
}

}  // namespace
}  // namespace tovik::open
