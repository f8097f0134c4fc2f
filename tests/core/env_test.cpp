/*
 * Checks that set_wslenv either replaces the child's WSLENV so that only CW_SESSION is forwarded,
 * when the session is non-empty, or marks WSLENV for removal otherwise, and that it leaves every
 * other entry untouched.
 */
#include "core/env.h"

#include <gtest/gtest.h>

namespace cw::core {
namespace {

TEST(SessionEnvironment, WslenvForwardsOnlyTheSession) {
    struct Case {
        std::optional<std::string_view> session;
        std::optional<std::string> wslenv;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"tok-123", "CW_SESSION/u"},
    };
    for (const Case& c : cases) {
        EnvironmentChanges child{{"WSLENV", "PATH/l:OTHER"}, {"KEEP", "1"}};
        set_wslenv(child, c.session);
        ASSERT_TRUE(child.contains("WSLENV"));
        EXPECT_EQ(child.at("WSLENV"), c.wslenv);  // none: removed from the child's environment
        EXPECT_EQ(child.at("KEEP"), "1");
    }
}

}  // namespace
}  // namespace cw::core
