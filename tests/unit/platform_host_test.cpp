// The launcher's own path after an update replaced its file while it ran.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tovik::platform::installed_exe;
using tovik::test::TempDir;
using tovik::test::write_file;

#ifndef _WIN32  // Windows reports no mark
// The kernel's " (deleted)" mark comes off only where the installation has a
// file of that name; any other path stays as it is.
TEST(InstalledExe, TheMarkOfAReplacedFileComesOffWhereTheInstallationHasTheFile) {
    TempDir dir;
    write_file(dir / "bin/tovik", "new");
    fs::create_directories(dir / "bin/folder");
    write_file(dir / "bin/named (deleted)", "x");
    struct Case {
        fs::path reported, expected;
    };
    const Case cases[] = {
        {dir / "bin/tovik (deleted)", dir / "bin/tovik"},              // replaced by an update
        {dir / "bin/gone (deleted)", dir / "bin/gone (deleted)"},      // removed: nothing to go to
        {dir / "bin/folder (deleted)", dir / "bin/folder (deleted)"},  // not a file
        {dir / "bin/tovik", dir / "bin/tovik"},
        {dir / "bin/named (deleted)", dir / "bin/named (deleted)"},  // the name itself has the words
        {dir / "bin/tovik(deleted)", dir / "bin/tovik(deleted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(installed_exe(c.reported), c.expected) << c.reported;
}
#endif
