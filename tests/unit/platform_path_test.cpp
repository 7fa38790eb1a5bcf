#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"

namespace tovik::platform {
namespace {

struct PrefixCase {
    std::string path;
    std::string prefix;
    bool starts;
};

// An installation's directory is a prefix of the launcher's path component
// by component, never by text, and compared as the host's file system
// compares names.
TEST(PlatformPath, BeginsWithPrefixComponentWise) {
#ifdef _WIN32
    const PrefixCase cases[] = {
        {"C:\\Tovik\\app\\bin\\tovik.exe", "C:\\Tovik", true},
        {"C:\\Tovik\\app\\bin\\tovik.exe", "c:\\TOVIK\\", true},
        {"C:\\Tovik\\app\\bin\\tovik.exe", "C:/Tovik/app", true},
        {"C:\\Tovik2\\app\\bin\\tovik.exe", "C:\\Tovik", false},
        {"C:\\Tovik", "C:\\Tovik\\app", false},
        {"D:\\Tovik\\app", "C:\\Tovik", false},
    };
#else
    const PrefixCase cases[] = {
        {"/opt/tovik/app/bin/tovik", "/opt/tovik", true},
        {"/opt/tovik/app/bin/tovik", "/opt/tovik/", true},
        {"/opt/tovik/app/bin/tovik", "/", true},
        {"/opt/tovik/app/bin/tovik", "/opt/tovik/app/bin/tovik", true},
        {"/opt/tovik2/app/bin/tovik", "/opt/tovik", false},
        {"/opt/Tovik/app/bin/tovik", "/opt/tovik", false},
        {"/opt/tovik", "/opt/tovik/app", false},
        {"opt/tovik/app", "/opt/tovik", false},
    };
#endif
    for (const auto& c : cases)
        EXPECT_EQ(path_starts_with(path_from_utf8(c.path), path_from_utf8(c.prefix)), c.starts)
            << c.path << " / " << c.prefix;
}

}  // namespace
}  // namespace tovik::platform
