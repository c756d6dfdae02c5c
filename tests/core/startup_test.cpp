#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup.h"

using namespace tolvane;

namespace {

// A dev build takes the game server's port from the environment (parallel tests each run
// their own stand-in game server); anything that is not a port leaves the built one.
TEST(EffectiveSettings, DevGamePortFromTheEnvironment) {
#ifndef TOLVANE_DEV_BUILD
    GTEST_SKIP() << "release builds read nothing from the environment";
#endif
    Settings built;
    built.game_port = 27016;
    const std::vector<std::pair<const char*, std::uint16_t>> cases = {
        {"40123", 40123}, {"1", 1}, {"65535", 65535}, {"0", 27016}, {"65536", 27016},
        {"", 27016},      {"12ab", 27016}, {"-5", 27016}, {" 80", 27016}, {"99999999999999999999", 27016},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv("TOLVANE_DEV_GAME_PORT", value, 1);
        EXPECT_EQ(effective_settings(built).game_port, expected) << '"' << value << '"';
    }
    ::unsetenv("TOLVANE_DEV_GAME_PORT");
    EXPECT_EQ(effective_settings(built).game_port, 27016);
}

}  // namespace
