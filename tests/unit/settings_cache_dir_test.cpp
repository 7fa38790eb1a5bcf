#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/cache_dir.h"
#include "support/http_fixtures.h"

namespace tovik::settings {
namespace {

// Sets or removes LOCALAPPDATA for one test and puts it back afterwards.
class LocalAppData {
public:
    explicit LocalAppData(const std::optional<std::string>& value) : env_({{"LOCALAPPDATA", value}}) {}

private:
    test::ScopedEnv env_;
};

TEST(CacheDir, DefaultFollowsLocalAppData) {
    struct Case {
        std::optional<std::string> local_app_data;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u/AppData/Local/Ostrevane/Tovik"},
        {"/data/local", "/data/local/Ostrevane/Tovik"},  // absolute: replaces the home directory
        {"relative", "/home/u/relative/Ostrevane/Tovik"},
        {"\xff\xfe", "/home/u/AppData/Local/Ostrevane/Tovik"},  // not Unicode: as if unset
    };
    for (const auto& c : cases) {
        LocalAppData set(c.local_app_data);
        EXPECT_EQ(default_cache_dir("/home/u"), std::filesystem::path(c.expected))
            << c.local_app_data.value_or("(unset)");
    }
}

TEST(CacheDir, GivenPathWins) {
    auto dir = cache_dir_or_default(std::string("/given/cache"));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), "/given/cache");
}

}  // namespace
}  // namespace tovik::settings
