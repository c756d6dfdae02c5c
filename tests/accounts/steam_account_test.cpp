/*
 * Tests the Steam account probe and its helpers against a temporary sandbox folder, a registry
 * kept in files under that folder, and the real process table. Two tables drive clean_display_name
 * and find_persona_name directly: the first fixes which names survive cleaning and how the
 * 128-character cut counts, the second feeds loginusers.vdf texts, mostly built by block, and
 * checks which PersonaName is taken for k_id. The SteamProbe fixture then writes the pid and
 * ActiveUser values, and optionally SteamPath, and starts a copied helper program under a chosen
 * image name, so read_steam_account sees a live or stale process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "account_test_support.h"
#include "accounts/display_name.h"
#include "accounts/steam_account.h"
#include "platform/processes.h"
#include "platform/registry.h"

using namespace tolvane;
using namespace tolvane::test;
using platform::Hive;
using platform::RegValue;

namespace {

// One clean_display_name case. The label becomes the test-name suffix through the lambda that
// closes INSTANTIATE_TEST_SUITE_P, and a nullopt expected means the input yields no usable name.
struct NameCase {
    const char* label;
    std::string input;
    std::optional<std::string> expected;
};

class CleanDisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(CleanDisplayName, Cleans) { EXPECT_EQ(clean_display_name(GetParam().input), GetParam().expected); }

// Leading and trailing spaces around visible text are kept, as the Thai case shows. Controls such
// as \x01, DEL, the two-byte \xc2\x85 and a newline are removed. A name left with nothing visible,
// or one with an invalid UTF-8 byte, gives nullopt for the whole input rather than a partial name.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanDisplayName,
    testing::Values(NameCase{"plain", "Somchai", "Somchai"},
                    NameCase{"thai_kept_untrimmed", " สมชาย ", " สมชาย "},
                    NameCase{"controls_dropped", "a\x01" "b\x7f" "c\xc2\x85" "d\n", "abcd"},
                    NameCase{"spaces_only", "   ", std::nullopt},
                    NameCase{"controls_and_nbsp_only", "\t\x02\xc2\xa0\xe3\x80\x80", std::nullopt},
                    NameCase{"empty", "", std::nullopt},
                    NameCase{"invalid_utf8", "ok\xff", std::nullopt},
                    NameCase{"cut_to_128", std::string(200, 'x'), std::string(128, 'x')},
                    // 128 characters, not bytes: each Thai letter is three bytes.
                    NameCase{"cut_counts_characters", [] {
                                 // 130 letters of three bytes each are 390 bytes, and the expected
                                 // 128 letters are 384 bytes, so cutting at 128 bytes would fail
                                 // this case.
                                 std::string s;
                                 for (int i = 0; i < 130; ++i) s += "ก";
                                 return s;
                             }(),
                             [] {
                                 std::string s;
                                 for (int i = 0; i < 128; ++i) s += "ก";
                                 return s;
                             }()},
                    // Dropped controls do not count toward the 128.
                    NameCase{"controls_not_counted", std::string(10, '\x01') + std::string(128, 'y') + "z",
                             std::string(128, 'y')}),
    [](const auto& info) { return std::string(info.param.label); });

// The user id looked up in every loginusers.vdf case, and the id the probe tests expect back when
// ActiveUser is 1.
constexpr const char* k_id = "76561197960265729";

struct VdfCase {
    const char* label;
    std::string file;  // loginusers.vdf content
    std::optional<std::string> expected;
};

// Builds a minimal loginusers.vdf: a "users" block holding one user block for id, with its brace
// on the line right after the id, AccountName before persona_lines and MostRecent after, so the
// tested lines always sit inside that user's block.
std::string block(const std::string& persona_lines, const std::string& id = k_id) {
    return "\"users\"\n{\n\t\"" + id + "\"\n\t{\n\t\t\"AccountName\"\t\t\"acc\"\n" + persona_lines +
           "\t\t\"MostRecent\"\t\t\"1\"\n\t}\n}\n";
}

class FindPersonaName : public testing::TestWithParam<VdfCase> {};

// Each file is written to steam/config/loginusers.vdf and the lookup is given only the steam
// folder, so find_persona_name adds the config/loginusers.vdf part itself.
TEST_P(FindPersonaName, ReadsTheUsersBlock) {
    Sandbox sb;
    sb.write("steam/config/loginusers.vdf", GetParam().file);
    EXPECT_EQ(find_persona_name(sb / "steam", k_id), GetParam().expected);
}

// In unescape_order the value is x, three backslashes, a quote, y. Turning the backslash-quote
// pair into a quote leaves x, two backslashes, quote, y, and the backslash pair then becomes one,
// giving x, backslash, quote, y. The first closed PersonaName value is taken even when empty, so
// the empty value gives nullopt instead of Later, while an unclosed value is skipped for the next
// line's Second. A blank line between id and brace, a name after the user's closing brace, or a
// lower-case key all give nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, FindPersonaName,
    testing::Values(
        VdfCase{"plain", block("\t\t\"PersonaName\"\t\t\"Player One\"\n"), "Player One"},
        VdfCase{"crlf_lines", "\"users\"\r\n{\r\n\"76561197960265729\"\r\n{\r\n\"PersonaName\"\t\"Crlf\"\r\n}\r\n}\r\n",
                "Crlf"},
        VdfCase{"escaped_quote", block("\t\t\"PersonaName\"\t\t\"say \\\"hi\\\"\"\n"), "say \"hi\""},
        VdfCase{"escaped_backslash", block("\t\t\"PersonaName\"\t\t\"a\\\\b\"\n"), "a\\b"},
        // The quote rule runs first: \\" is backslash then an escaped quote's remains.
        VdfCase{"unescape_order", block("\t\t\"PersonaName\"\t\t\"x\\\\\\\"y\"\n"), "x\\\"y"},
        VdfCase{"empty_value_taken_and_unusable",
                block("\t\t\"PersonaName\"\t\t\"\"\n\t\t\"PersonaName\"\t\t\"Later\"\n"), std::nullopt},
        VdfCase{"missing_closing_quote_skipped",
                block("\t\t\"PersonaName\"\t\t\"Broken\n\t\t\"PersonaName\"\t\t\"Second\"\n"), "Second"},
        VdfCase{"spaces_only_value", block("\t\t\"PersonaName\"\t\t\"   \"\n"), std::nullopt},
        VdfCase{"long_name_cut", block("\t\t\"PersonaName\"\t\t\"" + std::string(200, 'n') + "\"\n"),
                std::string(128, 'n')},
        VdfCase{"other_user_only", block("\t\t\"PersonaName\"\t\t\"Other\"\n", "76561197960265730"), std::nullopt},
        VdfCase{"blank_line_before_brace",
                "\"users\"\n{\n\"76561197960265729\"\n\n{\n\"PersonaName\"\t\"X\"\n}\n}\n", std::nullopt},
        VdfCase{"block_ends_before_name", "\"76561197960265729\"\n{\n\"AccountName\"\t\"a\"\n}\n\"PersonaName\"\t\"X\"\n",
                std::nullopt},
        VdfCase{"key_is_case_sensitive", block("\t\t\"personaname\"\t\t\"lower\"\n"), std::nullopt},
        VdfCase{"invalid_utf8", block("\t\t\"PersonaName\"\t\t\"\xff\xfe\"\n"), std::nullopt},
        VdfCase{"block_after_cap",
                "\"users\"\n{\n" + std::string(131072, ' ') + "\n" + block("\"PersonaName\"\t\"Late\"\n"), std::nullopt},
        // The cap falls inside a three-byte Thai letter far from the user's block: the
        // cut character is dropped, not the whole file.
        VdfCase{"cap_inside_a_character", [] {
                    // The user block comes first, then an open "pad" value of x's up to 131071
                    // bytes. The three-byte letter therefore spans bytes 131071 to 131073, across
                    // the 131072 mark, while the name before the pad is still found.
                    std::string head = block("\"PersonaName\"\t\"Early\"\n") + "\"pad\"\t\"";
                    while (head.size() < 131071) head += "x";
                    return head + "ก\"\n";
                }(),
                "Early"}),
    [](const auto& info) { return std::string(info.param.label); });

// With no config folder at all, the lookup answers nullopt rather than failing.
TEST(FindPersonaNameFile, MissingFileGivesNoName) {
    Sandbox sb;
    EXPECT_EQ(find_persona_name(sb / "nowhere", k_id), std::nullopt);
}

// The registry stand-in on a temporary root, and real processes for pids.
class SteamProbe : public testing::Test {
protected:
    // Every test gets a fresh sandbox with a registry rooted at hive and a loginusers.vdf whose
    // k_id block holds the Thai persona, so a probe that reaches the file finds that name.
    void SetUp() override {
        registry = platform::make_file_registry(sb / "hive");
        processes = platform::make_proc_process_table();
        sb.write("steam/config/loginusers.vdf", block("\t\t\"PersonaName\"\t\t\"ผู้เล่น\"\n"));
    }
    // Writes pid and ActiveUser as plain dwords under the current user's ActiveProcess key, and,
    // unless with_path is false, writes SteamPath pointing at the sandbox steam folder. Because
    // ASSERT_EQ sits in a void helper, a failed write returns from this helper only, and the
    // calling test goes on.
    void set_steam(std::uint32_t pid, std::uint32_t active_user, bool with_path = true) {
        const char* ap = "Software\\Valve\\Steam\\ActiveProcess";
        ASSERT_EQ(registry->set_value(Hive::current_user, ap, "pid", RegValue::dword(pid)), 0);
        ASSERT_EQ(registry->set_value(Hive::current_user, ap, "ActiveUser", RegValue::dword(active_user)), 0);
        if (with_path)
            ASSERT_EQ(registry->set_value(Hive::current_user, "Software\\Valve\\Steam", "SteamPath",
                                          RegValue::string((sb / "steam").string())),
                      0);
    }
    // Runs the probe on this fixture's registry and process table.
    std::optional<AccountInfo> probe() { return read_steam_account(registry.get(), processes.get()); }

    Sandbox sb;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::ProcessTable> processes;
};

// The helper prints ready once it runs, so its pid is live before the registry names it.
TEST_F(SteamProbe, SignedInClientGivesIdAndPersonaName) {
    ChildProcess steam(copy_program(helper_binary("steam_sleeper"), sb / "bin", "steam.exe"), {});
    ASSERT_EQ(steam.read_line(), "ready");
    set_steam(steam.pid(), 1);
    EXPECT_EQ(probe(), (AccountInfo{"76561197960265729", "ผู้เล่น"}));

    // The largest account id still fits: base + 0xFFFFFFFF.
    set_steam(steam.pid(), 0xFFFFFFFFu);
    // ActiveUser 1 gave ...729, so the id is 76561197960265728 plus ActiveUser; 0xFFFFFFFF adds
    // 4294967295, giving 76561202255233023.
    EXPECT_EQ(probe()->id, "76561202255233023");
}

TEST_F(SteamProbe, ImageNameMatchesIgnoringAsciiCase) {
    ChildProcess steam(copy_program(helper_binary("steam_sleeper"), sb / "bin", "STEAM.EXE"), {});
    ASSERT_EQ(steam.read_line(), "ready");
    set_steam(steam.pid(), 1);
    EXPECT_TRUE(probe());
    // Image names are compared whole and without regard to ASCII case. STEAM.EXE matches
    // Steam.exe, the prefix steam.ex does not, and pid 0 does not match.
    EXPECT_TRUE(session_process_matches(processes.get(), steam.pid(), "Steam.exe"));
    EXPECT_FALSE(session_process_matches(processes.get(), steam.pid(), "steam.ex"));
    EXPECT_FALSE(session_process_matches(processes.get(), 0, "steam.exe"));
}

// Each step rewrites the same values, so each nullopt below comes from that step alone: ActiveUser
// 0, then a live pid whose image is notepad.exe, then the pid of a stopped process.
TEST_F(SteamProbe, MissingOrStaleValuesGiveNoAccount) {
    EXPECT_EQ(probe(), std::nullopt);  // no keys at all

    ChildProcess steam(copy_program(helper_binary("steam_sleeper"), sb / "bin", "steam.exe"), {});
    ASSERT_EQ(steam.read_line(), "ready");
    set_steam(steam.pid(), 0);  // Steam running, nobody signed in
    EXPECT_EQ(probe(), std::nullopt);

    // A pid reused by another program after Steam exited.
    ChildProcess other(copy_program(helper_binary("steam_sleeper"), sb / "bin2", "notepad.exe"), {});
    ASSERT_EQ(other.read_line(), "ready");
    set_steam(other.pid(), 1);
    EXPECT_EQ(probe(), std::nullopt);

    // A pid that no longer exists.
    const std::uint32_t gone = steam.pid();
    steam.stop();
    set_steam(gone, 1);
    EXPECT_EQ(probe(), std::nullopt);
}

TEST_F(SteamProbe, ValueOfAnotherTypeGivesNoAccount) {
    ChildProcess steam(copy_program(helper_binary("steam_sleeper"), sb / "bin", "steam.exe"), {});
    ASSERT_EQ(steam.read_line(), "ready");
    set_steam(steam.pid(), 1);
    // ActiveUser counts only as a plain dword. The same number stored big-endian, or as the string
    // "1", gives no account even though pid and SteamPath are valid.
    ASSERT_EQ(registry->set_value(Hive::current_user, "Software\\Valve\\Steam\\ActiveProcess", "ActiveUser",
                                  RegValue::dword_big_endian(1)),
              0);
    EXPECT_EQ(probe(), std::nullopt);
    ASSERT_EQ(registry->set_value(Hive::current_user, "Software\\Valve\\Steam\\ActiveProcess", "ActiveUser",
                                  RegValue::string("1")),
              0);
    EXPECT_EQ(probe(), std::nullopt);
}

TEST_F(SteamProbe, WithoutSteamPathTheAccountHasNoName) {
    ChildProcess steam(copy_program(helper_binary("steam_sleeper"), sb / "bin", "steam.exe"), {});
    ASSERT_EQ(steam.read_line(), "ready");
    // Without SteamPath the id still comes from ActiveUser, but the name stays nullopt because no
    // loginusers.vdf is found.
    set_steam(steam.pid(), 1, /*with_path=*/false);
    EXPECT_EQ(probe(), (AccountInfo{"76561197960265729", std::nullopt}));

    // A relative folder is not looked up under the launcher's working folder.
    ASSERT_EQ(registry->set_value(Hive::current_user, "Software\\Valve\\Steam", "SteamPath", RegValue::string("")), 0);
    // The empty string is handled as a relative folder, so the result matches the missing-value
    // case above.
    EXPECT_EQ(probe(), (AccountInfo{"76561197960265729", std::nullopt}));
}

}  // namespace
