/*
 * Tests the Launcher record's own operations with no running core. Snapshots are compared as exact
 * JSON text, which fixes key order and null-versus-value types. reset_signed_out and
 * apply_detected_accounts are checked for which fields they clear and which they keep.
 * apply_server_status is driven by a table of status objects, seconds since launch and prior
 * connection flags, with a TestShell counting window hides.
 */
#include <gtest/gtest.h>

#include "core/launcher.h"
#include "fixtures/test_shell.h"

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Counts terminate calls and its own destruction through caller-owned ints, which must outlive the
// job. terminate checks for exit code 1 and then fails, so the reset test shows that a failed
// terminate still lets the job be dropped.
class CountingJob final : public platform::GameJob {
public:
    explicit CountingJob(int* terminated, int* closed) : m_terminated(terminated), m_closed(closed) {}
    ~CountingJob() override { ++*m_closed; }
    Status terminate(std::uint32_t code) override {
        EXPECT_EQ(code, 1u);
        ++*m_terminated;
        return fail("refused");  // a failed terminate is ignored
    }
    Result<std::uint32_t> active_process_count() override { return 1u; }
    Result<std::uint32_t> exit_code() override { return platform::k_still_active; }
    std::uint32_t process_id() const override { return 0; }

private:
    int* m_terminated;
    int* m_closed;
};

// The exact text a default Launcher serializes to. Comparing whole strings fixes key order, shows
// that absent accounts and errors are null rather than left out, and shows that checkingApps
// starts true.
constexpr const char* k_fresh =
    R"({"discord":null,"steam":null,"checkingApps":true,"state":"signedout","connected":false,)"
    R"("canKill":false,"position":0,"version":"0.1.12","gameAddress":null,"verifiedMods":null,)"
    R"("modBackup":null,"launchError":null,"error":null})";

}  // namespace

TEST(LauncherSnapshot, FreshRecordByteForByte) {
    Launcher l;
    EXPECT_EQ(dump_json(to_json(take_snapshot(l))), k_fresh);
}

// Accounts become id/name objects with a null name when the name is unknown. verifiedMods 0 is
// written as 0 rather than null, so zero stays distinct from unset.
TEST(LauncherSnapshot, FilledRecordKeepsKeyOrderAndTypes) {
    Launcher l;
    l.discord = AccountInfo{"123456789012345678", std::nullopt};
    l.steam = AccountInfo{"76561197960265729", "ผู้เล่น"};
    l.position = 3;
    l.verifiedMods = 0;
    l.error = "x";
    EXPECT_EQ(dump_json(to_json(take_snapshot(l))),
              R"({"discord":{"id":"123456789012345678","name":null},"steam":{"id":"76561197960265729","name":"ผู้เล่น"},)"
              R"("checkingApps":true,"state":"signedout","connected":false,"canKill":false,"position":3,"version":"0.1.12",)"
              R"("gameAddress":null,"verifiedMods":0,"modBackup":null,"launchError":null,"error":"x"})");
}

// Every session field is filled first, so the test can tell which ones the reset clears and which
// it leaves.
TEST(LauncherRecord, ResetSignedOutEndsJobAndKeepsAccounts) {
    int terminated = 0, closed = 0;
    Launcher l;
    l.discord = AccountInfo{"123456789012345678", "d"};
    l.steam = AccountInfo{"76561197960265729", "s"};
    l.detected = {l.discord, l.steam};
    l.checkingApps = false;
    l.modBackup = "backup";
    l.position = 7;
    l.state = "waiting";
    l.connected = true;
    l.canKill = true;
    l.gameAddress = "127.0.0.1";
    l.verifiedMods = 4;
    l.launchError = "died";
    l.session = ServerSession{};
    l.game_job = std::make_unique<CountingJob>(&terminated, &closed);
    const Instant now = Instant(100s);

    reset_signed_out(l, "ข้อความ", now);

    // terminate runs once with code 1 and the job is destroyed once, even though terminate
    // reported failure.
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(l.game_job);
    EXPECT_FALSE(l.session);
    EXPECT_EQ(l.state, "signedout");
    EXPECT_FALSE(l.connected);
    EXPECT_FALSE(l.canKill);
    EXPECT_FALSE(l.gameAddress || l.verifiedMods || l.launchError);
    EXPECT_EQ(l.error, "ข้อความ");
    // next_account_check takes the time passed in, 100 s here.
    EXPECT_EQ(l.next_account_check, now);
    // Left alone:
    EXPECT_EQ(l.discord->name, "d");
    EXPECT_EQ(l.steam->name, "s");
    EXPECT_TRUE(l.detected.discord && l.detected.steam);
    EXPECT_FALSE(l.checkingApps);
    EXPECT_EQ(l.modBackup, "backup");
    EXPECT_EQ(l.position, 7u);

    // A nullopt message clears the earlier error rather than keeping it.
    reset_signed_out(l, std::nullopt, now);
    EXPECT_FALSE(l.error);
}

// checkingApps goes false on the first detection and stays false: neither reset_signed_out nor a
// later empty detection sets it back, while the empty detection does clear discord.
TEST(LauncherRecord, ApplyDetectedAccountsClearsCheckingForGood) {
    Launcher l;
    apply_detected_accounts(l, {AccountInfo{"123456789012345678", "d"}, std::nullopt});
    EXPECT_FALSE(l.checkingApps);
    EXPECT_EQ(l.discord->id, "123456789012345678");
    EXPECT_FALSE(l.steam);
    reset_signed_out(l, std::nullopt, Instant{});
    apply_detected_accounts(l, {});
    EXPECT_FALSE(l.checkingApps);
    EXPECT_FALSE(l.discord);
}

// launched adds a session whose game started at start, with canKill set. hides is both the
// expected total number of hides and the expected number of hides made for the game.
struct StatusCase {
    const char* name;
    const char* status;
    bool was_connected;
    bool launched;        // session with game_started and canKill
    int seconds_since;    // since game_started
    const char* state;
    bool connected;
    std::uint64_t position;
    int hides;
};

class ApplyServerStatus : public ::testing::TestWithParam<StatusCase> {};

// error starts as "old" and position as 9, so every row also checks that a status clears the error
// and rewrites position, setting it to 0 when the value is missing, negative or fractional.
TEST_P(ApplyServerStatus, Table) {
    const auto& c = GetParam();
    test::TestShell shell;
    Launcher l;
    const Instant start = Instant(1000s);
    l.connected = c.was_connected;
    l.error = "old";
    l.position = 9;
    if (c.launched) {
        l.session = ServerSession{};
        l.session->game_started = start;
        l.canKill = true;
    }
    apply_server_status(l, *parse_json(c.status), &shell, start + std::chrono::seconds(c.seconds_since));
    EXPECT_EQ(l.state, c.state);
    EXPECT_EQ(l.connected, c.connected);
    EXPECT_EQ(l.position, c.position);
    EXPECT_EQ(shell.hides.load(), c.hides);
    EXPECT_EQ(shell.playing_hides.load(), c.hides) << "the hide says it is for the game";
    EXPECT_FALSE(l.error);
}

// The game starts at 1000 s. A status at 1089 s still shows connecting and one at 1090 s shows
// active, so connecting lasts while fewer than 90 s have passed, and connected true beats it.
// connected counts only as JSON true. A non-string state or non-object status becomes idle, and
// only the change from not connected to connected hides the window.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyServerStatus,
    ::testing::Values(
        StatusCase{"waiting", R"({"state":"waiting","position":3})", false, false, 0, "waiting", false, 3, 0},
        StatusCase{"connected_first_time_hides", R"({"connected":true,"state":"active"})", false, false, 0, "connected", true, 0, 1},
        StatusCase{"connected_again_no_hide", R"({"connected":true})", true, false, 0, "connected", true, 0, 0},
        StatusCase{"connected_string_is_false", R"({"connected":"true","state":"active"})", false, false, 0, "active", false, 0, 0},
        StatusCase{"state_not_string_idle", R"({"state":5})", false, false, 0, "idle", false, 0, 0},
        StatusCase{"empty_state_kept", R"({"state":""})", false, false, 0, "", false, 0, 0},
        StatusCase{"negative_position", R"({"state":"waiting","position":-1})", false, false, 0, "waiting", false, 0, 0},
        StatusCase{"fractional_position", R"({"state":"waiting","position":2.5})", false, false, 0, "waiting", false, 0, 0},
        StatusCase{"missing_position", R"({"state":"full"})", false, false, 0, "full", false, 0, 0},
        StatusCase{"not_an_object", R"([1,2])", false, false, 0, "idle", false, 0, 0},
        StatusCase{"connecting_within_window", R"({"state":"active"})", false, true, 89, "connecting", false, 0, 0},
        StatusCase{"connecting_window_over", R"({"state":"active"})", false, true, 90, "active", false, 0, 0},
        StatusCase{"connected_beats_connecting", R"({"connected":true})", false, true, 10, "connected", true, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// "connecting" needs all three at once: a session, its launch time within the window, and
// a game the launcher can end. Without any one of them the server's state is shown.
TEST(ApplyServerStatus, ConnectingNeedsEveryCondition) {
    struct Case {
        const char* name;
        bool session;
        bool started;
        bool can_kill;
        const char* state;
    };
    const Instant start = Instant(1000s);
    // Each case drops one condition from all_hold, checked 30 s after start, well inside the
    // window. The shell can be null because no case reports connected, so nothing is hidden.
    for (const Case& c : {Case{"all_hold", true, true, true, "connecting"},
                          Case{"no_session", false, false, true, "active"},
                          Case{"not_started", true, false, true, "active"},
                          Case{"cannot_kill", true, true, false, "active"}}) {
        Launcher l;
        if (c.session) {
            l.session = ServerSession{};
            if (c.started) l.session->game_started = start;
        }
        l.canKill = c.can_kill;
        apply_server_status(l, *parse_json(R"({"state":"active"})"), nullptr, start + 30s);
        EXPECT_EQ(l.state, c.state) << c.name;
    }
}
