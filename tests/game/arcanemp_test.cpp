/*
 * Tests locate_arcanemp_launcher, which reads the command registered for the arcanemp link scheme
 * and returns the launcher's path or one of three error texts. The command is read from the
 * current user's classes key, or from classes root when the current user has none. A parameterised
 * table covers quoting, spacing, the "%1" argument, path and file checks, and the choice between
 * the two hives. Each case's registry text has placeholders filled with paths in a sandbox holding
 * the needed files and one folder. A separate test covers a non-string current-user value and a
 * null registry.
 */
#include <gtest/gtest.h>

#include "game/arcanemp.h"
#include "game/game_fixture.h"

using namespace tolvane;
using namespace tolvane::test;

namespace {

// The error texts are compared exactly with r.error(), so they must match the texts the lookup
// returns, byte for byte.
constexpr const char* k_not_installed = "ติดตั้ง ArcaneMP Launcher ทางการก่อนเข้าเกม";
constexpr const char* k_unsupported = "รูปแบบการลงทะเบียน ArcaneMP Launcher ไม่รองรับ";
constexpr const char* k_not_found = "หา ArcaneMPLauncher.exe ที่ลงทะเบียนกับ Windows ไม่พบ";

// One table row. A nullptr in current_user or classes_root writes nothing to that hive, and
// expect_path set to nullptr means the lookup must fail with expect_text.
struct RegistrationCase {
    const char* name;
    const char* current_user;  // nullptr: no value; "{exe}" etc. are replaced with sandbox paths
    const char* classes_root;
    const char* expect_path;  // nullptr: a failure with expect_text
    const char* expect_text;
};

class ArcaneMpRegistration : public ::testing::TestWithParam<RegistrationCase> {};

std::string fill(std::string s, const Sandbox& box) {
    const std::pair<std::string, std::string> vars[] = {
        {"{exe}", (box / "ArcaneMP/ArcaneMPLauncher.exe").string()},
        {"{caps}", (box / "Caps/ARCANEMPLAUNCHER.EXE").string()},
        {"{dir}", (box / "Folder/ArcaneMPLauncher.exe").string()},
        {"{gone}", (box / "Gone/ArcaneMPLauncher.exe").string()},
        {"{other}", (box / "Other/Launcher.exe").string()},
    };
    for (const auto& [k, v] : vars)
        for (auto at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, k.size(), v);
    return s;
}

TEST_P(ArcaneMpRegistration, AcceptsOnlyTheInstallersForm) {
    const auto& c = GetParam();
    Sandbox box;
    box.write("ArcaneMP/ArcaneMPLauncher.exe", "MZ");
    box.write("Caps/ARCANEMPLAUNCHER.EXE", "MZ");
    // A directory with the launcher's file name, so FolderNamedLikeTheProgram can show that a
    // folder at the registered path is refused.
    fs::create_directories(box / "Folder/ArcaneMPLauncher.exe");
    box.write("Other/Launcher.exe", "MZ");
    auto reg = platform::make_file_registry(box / "registry");
    // Each command is stored as the default (empty-name) string value of its scheme key.
    if (c.current_user) set_string(*reg, platform::Hive::current_user, k_scheme_key_user, "", fill(c.current_user, box));
    if (c.classes_root) set_string(*reg, platform::Hive::classes_root, k_scheme_key_classes, "", fill(c.classes_root, box));

    auto r = locate_arcanemp_launcher(reg.get());
    if (c.expect_path) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->string(), fill(c.expect_path, box));
    } else {
        ASSERT_FALSE(r) << r->string();
        EXPECT_EQ(r.error(), c.expect_text);
    }
}

// The cases are named from their name field. They show that only the form "path" "%1", with the
// path quoted, absolute and naming an existing ArcaneMPLauncher.exe file in any letter case, is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ArcaneMpRegistration,
    ::testing::Values(
        RegistrationCase{"QuotedPathAndQuotedArgument", "\"{exe}\" \"%1\"", nullptr, "{exe}", nullptr},
        RegistrationCase{"WhiteSpaceAroundArgument", "\"{exe}\"\t \"%1\"  ", nullptr, "{exe}", nullptr},
        RegistrationCase{"NoSpaceBeforeArgument", "\"{exe}\"\"%1\"", nullptr, "{exe}", nullptr},
        RegistrationCase{"CapitalFileName", "\"{caps}\" \"%1\"", nullptr, "{caps}", nullptr},
        RegistrationCase{"UnquotedArgument", "\"{exe}\" %1", nullptr, nullptr, k_not_found},
        RegistrationCase{"ExtraArgument", "\"{exe}\" \"%1\" --silent", nullptr, nullptr, k_not_found},
        RegistrationCase{"NoArgument", "\"{exe}\"", nullptr, nullptr, k_not_found},
        RegistrationCase{"RelativePath", "\"ArcaneMP/ArcaneMPLauncher.exe\" \"%1\"", nullptr, nullptr, k_not_found},
        RegistrationCase{"EmptyPath", "\"\" \"%1\"", nullptr, nullptr, k_not_found},
        RegistrationCase{"FolderNamedLikeTheProgram", "\"{dir}\" \"%1\"", nullptr, nullptr, k_not_found},
        RegistrationCase{"OtherFileName", "\"{other}\" \"%1\"", nullptr, nullptr, k_not_found},
        RegistrationCase{"PathNotQuoted", "{exe} \"%1\"", nullptr, nullptr, k_unsupported},
        RegistrationCase{"OneQuoteOnly", "\"{exe} %1", nullptr, nullptr, k_unsupported},
        RegistrationCase{"EmptyString", "", "\"{exe}\" \"%1\"", nullptr, k_unsupported},
        // What the current user registered is what opens the link: a broken entry there
        // is not silently replaced by the machine-wide one.
        RegistrationCase{"CurrentUserDeletedFileWinsOverValidClassesRoot", "\"{gone}\" \"%1\"", "\"{exe}\" \"%1\"",
                         nullptr, k_not_found},
        RegistrationCase{"ClassesRootWhenCurrentUserHasNone", nullptr, "\"{exe}\" \"%1\"", "{exe}", nullptr},
        RegistrationCase{"NoRegistration", nullptr, nullptr, nullptr, k_not_installed}),
    [](const auto& info) { return std::string(info.param.name); });

// A DWORD value under the current user counts as no registration, so classes root is used. By
// contrast, in CurrentUserDeletedFileWinsOverValidClassesRoot a string entry blocks the fallback.
// A null registry reports not installed.
TEST(ArcaneMpLookup, NonStringCurrentUserValueFallsThroughToClassesRoot) {
    Sandbox box;
    box.write("ArcaneMP/ArcaneMPLauncher.exe", "MZ");
    auto reg = platform::make_file_registry(box / "registry");
    ASSERT_EQ(reg->set_value(platform::Hive::current_user, k_scheme_key_user, "", platform::RegValue::dword(1)),
              platform::k_reg_ok);
    set_string(*reg, platform::Hive::classes_root, k_scheme_key_classes, "",
               "\"" + (box / "ArcaneMP/ArcaneMPLauncher.exe").string() + "\" \"%1\"");
    auto r = locate_arcanemp_launcher(reg.get());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, box / "ArcaneMP/ArcaneMPLauncher.exe");
    EXPECT_EQ(locate_arcanemp_launcher(nullptr).error(), k_not_installed);
}

}  // namespace
