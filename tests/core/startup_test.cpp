#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup.h"
#include "fixtures/scoped_env.h"

using namespace tolvane;

namespace {

// A dev build takes the game server's port from the environment (parallel tests each run
// their own stand-in game server); anything that is not a port leaves the built one.
TEST(EffectiveSettings, DevGamePortFromTheEnvironment) {
    Settings built;
    built.game_port = 27016;
    const std::vector<std::pair<const char*, std::uint16_t>> cases = {
        {"40123", 40123}, {"1", 1}, {"65535", 65535}, {"0", 27016}, {"65536", 27016},
        {"", 27016},      {"12ab", 27016}, {"-5", 27016}, {" 80", 27016}, {"99999999999999999999", 27016},
    };
    test::ScopedEnv env;
    for (const auto& [value, expected] : cases) {
        env.set("TOLVANE_DEV_GAME_PORT", value);
        EXPECT_EQ(settings_for_build<BuildKind::dev>(built).game_port, expected) << '"' << value << '"';
    }
    ::unsetenv("TOLVANE_DEV_GAME_PORT");
    EXPECT_EQ(settings_for_build<BuildKind::dev>(built).game_port, 27016);
}

// With every dev variable set, the dev form takes each of them and the release form none;
// a release build also drops an extra CA that reached its settings.
TEST(EffectiveSettings, ReleaseBuildReadsNothingFromTheEnvironment) {
    Settings built;
    built.api_origin = "https://launcher.example.test";
    built.game_port = 27016;
    built.updater_public_key = "built key";
    built.extra_ca_file = "/built/ca.pem";
    built.software_key_storage = true;
    test::ScopedEnv env;
    env.set("TOLVANE_DEV_API_ORIGIN", "https://127.0.0.1:9");
    env.set("TOLVANE_DEV_CA_FILE", "/tmp/other-ca.pem");
    env.set("TOLVANE_DEV_GAME_PORT", "40123");
    env.set("TOLVANE_DEV_UPDATER_PUBLIC_KEY", "other key");
    env.set("TOLVANE_DEV_KEY_STORAGE", "software");

    const Settings dev = settings_for_build<BuildKind::dev>(built);
    EXPECT_EQ(dev.api_origin, "https://127.0.0.1:9");
    EXPECT_EQ(dev.extra_ca_file, "/tmp/other-ca.pem");
    EXPECT_EQ(dev.game_port, 40123);
    EXPECT_EQ(dev.updater_public_key, "other key");
    EXPECT_TRUE(dev.software_key_storage);

    const Settings release = settings_for_build<BuildKind::release>(built);
    EXPECT_EQ(release.api_origin, built.api_origin);
    EXPECT_EQ(release.extra_ca_file, "");
    EXPECT_EQ(release.game_port, 27016);
    EXPECT_EQ(release.updater_public_key, built.updater_public_key);
    EXPECT_FALSE(release.software_key_storage);
}

}  // namespace
