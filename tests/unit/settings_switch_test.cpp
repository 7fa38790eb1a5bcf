#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/settings.h"
#include "support/http_fixtures.h"

namespace tovik::settings {
namespace {

TEST(Settings, UseSystemCaIsOnOnlyForTheWordsThatSayYes) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"off", false}, {"no", false},
        {"2", false},          {"1", true}, {"on", true}, {"TRUE", true}, {"Yes", true},
    };
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        test::ScopedEnv env({{"TOVIK_USE_SYSTEM_CA", value}});
        EXPECT_EQ(use_system_ca(), on);
    }
}

}  // namespace
}  // namespace tovik::settings
