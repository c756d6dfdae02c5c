/*
 * Drives authorize_with_discord against a fake Social SDK library placed in a sandboxed program
 * folder, set up before each call with a JSON mode string. Each test checks either the returned
 * code, verifier and redirect URI, or the exact player-facing error text. It also reads the fake's
 * report to see what the SDK was asked: client id, scopes, challenge, aborts and authorize count.
 * Tests that reach the SDK end with expect_all_released, so every SDK handle taken during an
 * attempt must be given back on success and on failure.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "accounts/discord_authorize.h"
#include "base/json.h"
#include "account_test_support.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh sandbox. FakeSdk is built after program_dir because members initialise in
// declaration order, and it installs the fake library in that folder.
class DiscordAuthorize : public testing::Test {
protected:
    Sandbox sb;
    std::filesystem::path program_dir = sb / "program";
    FakeSdk sdk{program_dir};
};

TEST_F(DiscordAuthorize, ApprovalGivesCodeVerifierAndRedirect) {
    sdk.configure(R"({"mode":"approve","code":"abc123","redirect_uri":"http://127.0.0.1/cb","verifier":"v-43"})");
    auto r = authorize_with_discord(program_dir, "1300000000000000000");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, "abc123");
    EXPECT_EQ(r->verifier, "v-43");
    EXPECT_EQ(r->redirect_uri, "http://127.0.0.1/cb");

    const Json rep = sdk.report();
    EXPECT_EQ(rep["client_id"], "1300000000000000000");
    EXPECT_EQ(rep["scopes"], "openid sdk.social_layer_presence identify guilds.members.read");
    // challenge_of is the verifier the fake derived the challenge from, so this ties the challenge
    // sent to the SDK to the verifier that was returned.
    EXPECT_EQ(rep["challenge_of"], "v-43");
    EXPECT_EQ(rep["aborts"], 0);
    sdk.expect_all_released();
}

struct OutcomeCase {
    const char* label;
    std::string config;
    std::string expected;
};

class DiscordAuthorizeOutcome : public DiscordAuthorize, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(DiscordAuthorizeOutcome, MapsToThePlayersText) {
    sdk.configure(GetParam().config);
    // The 300 ms limit keeps short any case that would otherwise wait on the SDK.
    auto r = authorize_with_discord(program_dir, "1300000000000000000", 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().expected);
    sdk.expect_all_released();
}

// Length limits in this table: a 513-byte code, a 129-byte verifier or a 48-byte redirect URI is
// refused, while LongestValuesStillFit accepts 512, 128 and 47. An empty code is refused with the
// same text.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscordAuthorizeOutcome,
    testing::Values(
        OutcomeCase{"sdk_failure_code", R"({"mode":"fail","error_code":-7})", "Discord Social SDK ยืนยันบัญชีไม่สำเร็จ (-7)"},
        OutcomeCase{"code_513_bytes", R"({"mode":"approve","code":")" + std::string(513, 'c') + "\"}",
                    "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ"},
        OutcomeCase{"verifier_129_bytes", R"({"mode":"approve","verifier":")" + std::string(129, 'v') + "\"}",
                    "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ"},
        OutcomeCase{"redirect_48_bytes", R"({"mode":"approve","redirect_uri":")" + std::string(48, 'r') + "\"}",
                    "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ"},
        OutcomeCase{"empty_code", R"({"mode":"approve","code":""})", "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ"},
        OutcomeCase{"code_not_utf8", R"({"mode":"approve","code":"ab\xff"})", "Discord ส่งข้อมูลการยืนยันไม่ครบ"},
        OutcomeCase{"code_with_nul_first", R"({"mode":"approve","code":"\x00zz"})", "Discord ส่งข้อมูลการยืนยันไม่ครบ"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DiscordAuthorize, LongestValuesStillFit) {
    sdk.configure(R"({"mode":"approve","code":")" + std::string(512, 'c') + R"(","verifier":")" +
                  std::string(128, 'v') + R"(","redirect_uri":")" + std::string(47, 'r') + "\"}");
    auto r = authorize_with_discord(program_dir, "1300000000000000000");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code.size(), 512u);
    EXPECT_EQ(r->verifier.size(), 128u);
    EXPECT_EQ(r->redirect_uri.size(), 47u);
}

// In never mode the SDK does not answer, so the call must give up at the 300 ms deadline and abort
// the pending authorization exactly once.
TEST_F(DiscordAuthorize, NoAnswerAbortsAtTheDeadline) {
    sdk.configure(R"({"mode":"never"})");
    auto r = authorize_with_discord(program_dir, "1300000000000000000", 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "หมดเวลารอกดอนุญาตใน Discord");
    EXPECT_EQ(sdk.report()["aborts"], 1);
    sdk.expect_all_released();
}

// The SDK is loaded only from the given program folder. An empty or dot path, or a copy in the
// current directory, is not picked up, and the fake in the working folder sees no authorize call.
TEST(DiscordSdkLoading, OnlyFromTheProgramFolder) {
    Sandbox sb;
    const std::string cannot = "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ";
    // The library sits in the working folder but not beside the program.
    FakeSdk elsewhere(sb / "cwd");
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(sb / "cwd");
    auto in_cwd = authorize_with_discord(sb / "program", "1300000000000000000");
    auto relative = authorize_with_discord("", "1300000000000000000");
    auto dot = authorize_with_discord(".", "1300000000000000000");
    // The working directory is restored before any assertion, so a failing ASSERT cannot leave
    // later tests running in the sandbox folder.
    std::filesystem::current_path(old_cwd);
    ASSERT_FALSE(in_cwd);
    EXPECT_EQ(in_cwd.error(), cannot);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), cannot);
    ASSERT_FALSE(dot);
    EXPECT_EQ(dot.error(), cannot);
    EXPECT_EQ(elsewhere.report()["authorizes"], 0);

    // A file of that name that is not a loadable library.
    sb.write("bad/" + std::string(k_discord_sdk_file), "not a library");
    auto bad = authorize_with_discord(sb / "bad", "1300000000000000000");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), cannot);
}

TEST_F(DiscordAuthorize, UnusableApplicationIdIsRefused) {
    // 18446744073709551616 is one more than the largest 64-bit unsigned value. All these ids are
    // refused before the SDK is asked, which the zero authorize count below confirms.
    for (const char* id : {"", "abc", "-1", "18446744073709551616"}) {
        auto r = authorize_with_discord(program_dir, id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "Discord Social SDK เปิดการยืนยันบัญชีไม่สำเร็จ") << id;
    }
    EXPECT_EQ(sdk.report()["authorizes"], 0);
}

}  // namespace
