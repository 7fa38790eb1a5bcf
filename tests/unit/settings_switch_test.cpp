#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/settings.h"
#include "support/http_fixtures.h"

namespace tovik::settings {
namespace {

// Each value read by both switches: on, off, the switch's default, or an
// error that names the variable (nullopt here).
TEST(Settings, SwitchesAreOnOrOffOrAnErrorNamingTheVariable) {
    struct Case {
        std::optional<std::string> value;
        std::optional<bool> on;  // nullopt: an error; unset/empty: the default
    };
    const Case cases[] = {
        {"1", true},    {"on", true},  {"TRUE", true},   {"Yes", true}, {"0", false},
        {"off", false}, {"No", false}, {"FALSE", false}, {"2", {}},     {"enabled", {}},
        {" 1", {}},     {"o", {}},     {"\x1b[31m", {}},
    };
    struct Switch {
        const char* name;
        Result<bool> (*read)();
        bool default_value;
    };
    const Switch switches[] = {{"TOVIK_USE_SYSTEM_CA", &use_system_ca, false},
                               {"TOVIK_PRUNE_ARTEFACTS", &prune_artefacts, true}};
    for (const auto& s : switches) {
        for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
            test::ScopedEnv env({{s.name, unset}});
            auto read = s.read();
            ASSERT_TRUE(read.ok()) << s.name;
            EXPECT_EQ(*read, s.default_value) << s.name;
            EXPECT_TRUE(check_switches().ok());
        }
        for (const auto& [value, on] : cases) {
            SCOPED_TRACE(std::string(s.name) + "=" + *value);
            test::ScopedEnv env({{s.name, value}});
            auto read = s.read();
            if (on) {
                ASSERT_TRUE(read.ok()) << read.error().message();
                EXPECT_EQ(*read, *on);
                EXPECT_TRUE(check_switches().ok());
                continue;
            }
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message().rfind(std::string(s.name) + " is neither on nor off: ", 0), 0u)
                << read.error().message();
            // The value is shown with its control characters escaped.
            EXPECT_EQ(read.error().message().find('\x1b'), std::string::npos);
            ASSERT_NE(read.error().hint(), nullptr);
            auto checked = check_switches();
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message(), read.error().message());
        }
    }
}

}  // namespace
}  // namespace tovik::settings
