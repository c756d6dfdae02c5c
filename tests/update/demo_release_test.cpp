// The simulator's demo release: one manifest for both platforms, each installer signed with
// the dev key for the offered version, as a dev launcher on either platform checks it.
#include "fixtures/simulator_process.h"
#include "update/minisign.h"
#include "update_fixture.h"

namespace tolvane::test {
namespace {

TEST(DemoRelease, CarriesLinuxAndWindowsEachSignedForItsVersion) {
    // Without makensis the simulator offers Linux alone: only the Windows row goes unchecked.
    const bool have_nsis = std::system("command -v makensis >/dev/null 2>&1") == 0;
    Sandbox box;
    auto sim = SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator",
                                       {"--demo-release", "0.1.13", "--port", "0", "--dir", (box / "sim").string()});
    ASSERT_TRUE(sim) << sim.error();
    const fs::path folder = (*sim)->value("release_folder");
    const Json manifest = Json::parse(slurp(folder / "latest.json"));
    EXPECT_EQ(manifest["version"], "0.1.13");
    const std::string dev_key =
        base64(slurp(fs::path(TOLVANE_TEST_SOURCE_DIR) / "../tools/simulator/dev-updater-key/minisign.pub"));
    auto key = parse_minisign_public_key(dev_key);
    ASSERT_TRUE(key) << key.error();

    struct Case {
        const char* platform;
        const char* file;
    };
    for (const Case& c : {Case{"linux-x86_64", "tolvane-launcher-0.1.13-linux-x86_64.run"},
                          Case{"windows-x86_64", "tolvane-launcher-0.1.13-windows-x86_64.exe"}}) {
        SCOPED_TRACE(c.platform);
        if (std::string(c.platform) == "windows-x86_64" && !have_nsis) {
            EXPECT_FALSE(manifest["platforms"].contains(c.platform));
            continue;
        }
        ASSERT_TRUE(manifest["platforms"].contains(c.platform));
        const Json& entry = manifest["platforms"][c.platform];
        EXPECT_EQ(entry["url"], (*sim)->origin() + "/updates/launcher/" + c.file);
        const std::string body = slurp(folder / c.file);
        ASSERT_FALSE(body.empty());
        if (std::string(c.platform) == "windows-x86_64") EXPECT_EQ(body.substr(0, 2), "MZ") << "not a Windows program";
        auto signature = parse_minisign_signature(entry["signature"].get<std::string>());
        ASSERT_TRUE(signature) << signature.error();
        auto verifier = MinisignVerifier::start(*key, *signature);
        ASSERT_TRUE(verifier) << verifier.error();
        (*verifier)->update(body);
        EXPECT_TRUE((*verifier)->finish("0.1.13"));
        // Signed for 0.1.13 only: it cannot be offered as another version.
        auto again = MinisignVerifier::start(*key, *parse_minisign_signature(entry["signature"].get<std::string>()));
        (*again)->update(body);
        EXPECT_FALSE((*again)->finish("0.1.14"));
    }
    if (!have_nsis) GTEST_SKIP() << "makensis (Debian package nsis) missing: the Windows installer was not checked";
}

}  // namespace
}  // namespace tolvane::test
