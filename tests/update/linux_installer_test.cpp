#include "update_fixture.h"

namespace tolvane::test {
namespace {

// Builds an installer the way scripts/make-release.sh does, around a stand-in launcher
// that notes each start.
fs::path make_installer(const fs::path& dir, const std::string& version, const std::string& tag) {
    const fs::path payload = dir / ("payload-" + tag);
    fs::create_directories(payload);
    spit(payload / "tolvane-launcher", "#!/bin/sh\necho " + tag + " >> \"$XDG_DATA_HOME/started.txt\"\n");
    spit(payload / "tolvane-headless", "#!/bin/sh\n");
    fs::permissions(payload / "tolvane-launcher", fs::perms::owner_all);
    fs::permissions(payload / "tolvane-headless", fs::perms::owner_all);
    const fs::path installer = dir / ("installer-" + tag + ".run");
    const std::string header = slurp(fs::path(TOLVANE_TEST_SOURCE_DIR) / "../scripts/linux-installer-header.sh");
    std::string text = header;
    for (auto at = text.find("@VERSION@"); at != std::string::npos; at = text.find("@VERSION@"))
        text.replace(at, 9, version);
    spit(installer, text);
    EXPECT_TRUE(run_program({"sh", "-c", "tar -czf - -C '" + payload.string() + "' . >> '" + installer.string() + "'"}));
    fs::permissions(installer, fs::perms::owner_all);
    return installer;
}

TEST(LinuxInstaller, SwitchesTheCurrentVersionStartsItAndRemovesItself) {
    Sandbox box;
    const fs::path data = box / "data";
    const fs::path root = data / "tolvane-launcher";
    const std::string env = "XDG_DATA_HOME='" + data.string() + "' ";
    for (const char* tag : {"first", "second", "third"}) {
        const fs::path installer = make_installer(box.root(), "0.1.13", tag);
        ASSERT_TRUE(run_program({"sh", "-c", env + "'" + installer.string() + "' --passive"})) << tag;
        EXPECT_FALSE(fs::exists(installer)) << tag;
        ASSERT_TRUE(eventually([&] { return slurp(data / "started.txt").find(tag) != std::string::npos; })) << tag;
        EXPECT_EQ(slurp(root / "current" / "tolvane-launcher").find(tag) != std::string::npos, true) << tag;
    }
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.1.13-3"));
    // The version in use and the one before it are kept.
    EXPECT_EQ(listing(root / "versions"), (std::vector<std::string>{"0.1.13-2", "0.1.13-3"}));
}

TEST(LinuxInstaller, DamagedPayloadChangesNothing) {
    Sandbox box;
    const fs::path data = box / "data";
    const fs::path good = make_installer(box.root(), "0.1.13", "good");
    ASSERT_TRUE(run_program({"sh", "-c", "XDG_DATA_HOME='" + data.string() + "' '" + good.string() + "' --passive"}));
    const fs::path bad = make_installer(box.root(), "0.1.14", "bad");
    std::string bytes = slurp(bad);
    bytes.resize(bytes.size() - 40);
    spit(bad, bytes);
    EXPECT_FALSE(run_program({"sh", "-c", "XDG_DATA_HOME='" + data.string() + "' '" + bad.string() + "' --passive"}));
    EXPECT_EQ(fs::read_symlink(data / "tolvane-launcher" / "current"), fs::path("versions/0.1.13-1"));
    EXPECT_EQ(listing(data / "tolvane-launcher" / "versions"), std::vector<std::string>{"0.1.13-1"});
}

}  // namespace
}  // namespace tolvane::test
