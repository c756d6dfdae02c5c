/*
 * Runs run_session_tick one call at a time against a fixture that swaps the server, the
 * game-server probe and the game launch for scripted lambdas. The game-state refresh runs for real
 * over a test process table. tick() holds the core state lock for one tick, then returns and
 * clears the actions that signed_action recorded. This lets each test assert the exact actions of
 * each tick while it moves the fixture clock forward. TestJob shares its State with the test
 * through a shared_ptr, so a test can change the process count and exit code after launch and see
 * termination and destruction. The tests cover heartbeat and status timing, queue actions, launch
 * on a granted slot, game end, the kill button, and a table of launch failures.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "fixtures/core_fixture.h"
#include "game/game_process.h"
#include "game/launch.h"
#include "platform/job.h"
#include "platform/processes.h"
#include "session/play.h"

using namespace tolvane;
using namespace tolvane::session;
using namespace std::chrono_literals;

namespace {

// The ticket is 43 characters long. k_link is both the default "join" answer and the href the
// launch lambda is expected to record. Its host and port are the gameAddress the tests expect.
const std::string k_ticket(43, 'T');
const std::string k_link = "arcanemp://127.0.0.1:27016?ticket=" + k_ticket;

// The game's processes as the launcher would see them; empty unless a test starts one.
class TestProcesses final : public platform::ProcessTable {
public:
    // Tests push entries here to make the game appear running. find and self never report
    // anything.
    std::vector<platform::ProcessInfo> running;
    Result<std::vector<platform::ProcessInfo>> list() const override { return running; }
    std::optional<platform::ProcessInfo> find(std::uint32_t) const override { return std::nullopt; }
    Result<platform::ProcessInfo> self() const override { return platform::ProcessInfo{}; }
};

// A job whose processes and exit code the test decides.
class TestJob final : public platform::GameJob {
public:
    struct State {
        // A job counts as running (one process, still-active exit code) until the test changes
        // these fields.
        std::uint32_t active = 1;
        std::uint32_t exit_code = platform::k_still_active;
        std::optional<std::uint32_t> terminated_with;
        bool dropped = false;
    };
    explicit TestJob(std::shared_ptr<State> s) : m_s(std::move(s)) {}
    // The destructor marks dropped, so a test can see the state really released the job.
    ~TestJob() override { m_s->dropped = true; }
    Result<std::uint32_t> active_process_count() override { return m_s->active; }
    // The exit code is overwritten only while it is still the still-active value, so an exit code
    // the test set earlier is kept.
    Status terminate(std::uint32_t code) override {
        m_s->terminated_with = code;
        m_s->active = 0;
        if (m_s->exit_code == platform::k_still_active) m_s->exit_code = code;
        return {};
    }
    Result<std::uint32_t> exit_code() override { return m_s->exit_code; }
    std::uint32_t process_id() const override { return 4242; }

private:
    std::shared_ptr<State> m_s;
};

// The signed-in tick with the server's answers scripted per action and every action
// recorded. The game-state refresh is the real one, over the test's process list.
struct PlayFixture : testing::Test {
    PlayFixture() {
        processes = std::make_shared<TestProcesses>();
        fx.core->platform.processes = processes;
        env = default_play_environment(*fx.core);
        // Every action is recorded under mutex. An action with no scripted answer succeeds with an
        // empty object.
        env.queue.signed_action = [this](const ServerSession&, const std::shared_ptr<HttpClient>&,
                                         const std::string& action, const std::optional<ExchangeBound>&) {
            std::lock_guard l(mutex);
            actions.push_back(action);
            auto it = answers.find(action);
            if (it != answers.end()) return it->second;
            return ActionResult{Json::object(), {}};
        };
        env.queue.locate_arcanemp_launcher = [] { return std::optional<std::filesystem::path>(); };
        env.probe_game_server = [this]() -> Status { return probe; };
        // Each successful launch makes a new TestJob over whatever State `job` points to at that
        // moment.
        env.launch = [this](const Url& link) -> Result<std::unique_ptr<platform::GameJob>> {
            launched.push_back(link.href());
            if (!launch_error.empty()) return fail(launch_error);
            return std::unique_ptr<platform::GameJob>(std::make_unique<TestJob>(job));
        };
        // By default, status answers idle and play answers ready with k_link as the join.
        answers["status"] = ok(R"({"state":"idle"})");
        answers["play"] = ok(R"({"state":"ready","join":")" + k_link + R"("})");
        auto l = fx.core->state.lock();
        ServerSession s;
        s.origin = *parse_url("https://127.0.0.1:8443");
        s.token = std::string(43, 't');
        // Status is due now and the heartbeat 60 s later, so the first tick sends only "status".
        s.heartbeat_due = fx.core->now() + 60s;
        s.status_due = fx.core->now();
        l->session = s;
        l->state = "idle";
    }

    static ActionResult ok(const std::string& json) { return ActionResult{Json::parse(json), {}}; }
    // A refusal carries no value, only the text and whether it ends the session.
    static ActionResult refused(const std::string& text, bool ends = false) {
        return ActionResult{std::nullopt, {text, ends}};
    }

    // Runs one tick and returns the actions it sent.
    std::vector<std::string> tick() {
        {
            // The state lock is released before the actions are read, so signed_action calls made
            // during the tick do not overlap this read.
            auto l = fx.core->state.lock();
            run_session_tick(*fx.core, *l, env);
        }
        std::lock_guard l(mutex);
        // Clearing the list makes each return hold only what happened since the previous tick() or
        // direct call.
        return std::exchange(actions, {});
    }
    // Sets join_armed directly. Without it, a "ready" status only changes the label, as the test
    // below shows.
    void arm() { fx.core->state.lock()->session->join_armed = true; }

    test::CoreFixture fx;
    std::shared_ptr<TestProcesses> processes;
    PlayEnvironment env;
    std::mutex mutex;
    std::vector<std::string> actions;
    std::map<std::string, ActionResult> answers;
    Status probe;
    std::string launch_error;
    std::vector<std::string> launched;
    // Tests may replace this pointer before a launch, and later launches then share the new State.
    std::shared_ptr<TestJob::State> job = std::make_shared<TestJob::State>();
};

using Actions = std::vector<std::string>;

TEST_F(PlayFixture, HeartbeatEverySixtySecondsStatusEveryFour) {
    EXPECT_EQ(tick(), Actions{"status"});
    for (int i = 0; i < 3; ++i) {
        fx.clock->advance(1s);
        EXPECT_EQ(tick(), Actions{});
    }
    fx.clock->advance(1s);
    EXPECT_EQ(tick(), Actions{"status"});

    // A failed heartbeat keeps the session, says why, skips this tick's status poll and is
    // tried again 10 s later.
    answers["heartbeat"] = refused("ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้");
    // At t = 60 the heartbeat is due and refused. That tick sends nothing else, so the status poll
    // waits for the next tick.
    fx.clock->advance(56s);  // t = 60
    EXPECT_EQ(tick(), Actions{"heartbeat"});
    {
        auto l = fx.core->state.lock();
        EXPECT_TRUE(l->session);
        EXPECT_EQ(l->error, "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้");
    }
    fx.clock->advance(1s);
    // At t = 61 the status goes out and its good answer clears the heartbeat error.
    EXPECT_EQ(tick(), Actions{"status"});
    EXPECT_FALSE(fx.core->state.lock()->error);  // a good status clears it
    answers.erase("heartbeat");
    // The retry is due at t = 70, so t = 69 sends only the status, overdue since t = 65.
    fx.clock->advance(8s);  // t = 69
    EXPECT_EQ(tick(), Actions{"status"});
    fx.clock->advance(1s);  // t = 70
    EXPECT_EQ(tick(), Actions{"heartbeat"});
    fx.clock->advance(3s);  // t = 73
    EXPECT_EQ(tick(), Actions{"status"});
    // At t = 129 the heartbeat is not yet due. This tick may poll status, so its actions are not
    // checked.
    fx.clock->advance(56s);  // t = 129
    tick();
    fx.clock->advance(1s);  // t = 130: 60 s after the good heartbeat
    // Only the first action is checked, because a status poll may follow in the same tick.
    EXPECT_EQ(tick().front(), "heartbeat");
}

TEST_F(PlayFixture, QueueActionMakesTheNextTickPollAtOnce) {
    EXPECT_EQ(tick(), Actions{"status"});
    fx.clock->advance(1s);
    {
        auto l = fx.core->state.lock();
        // The "leave" sent here is recorded at once and returned by the next tick(). That tick
        // also polls status at t = 1, three seconds before the regular poll.
        ASSERT_TRUE(run_queue_action(*fx.core, *l, "leave", env.queue));
    }
    EXPECT_EQ(tick(), (Actions{"leave", "status"}));
}

TEST_F(PlayFixture, ReadyWithoutEnrollOnlyChangesTheLabel) {
    answers["status"] = ok(R"({"state":"ready"})");
    EXPECT_EQ(tick(), Actions{"status"});
    auto l = fx.core->state.lock();
    EXPECT_EQ(l->state, "ready");
    EXPECT_TRUE(launched.empty());
}

// The window may be hidden while the player plays; the game vanishing must bring it back
// with the reason.
TEST_F(PlayFixture, ServerEndingTheSessionSignsOutEndsTheGameAndShowsTheWindow) {
    // Each pass makes one kind of action due: the heartbeat due now, or the status due now with
    // the heartbeat 60 s away.
    for (const char* failing : {"heartbeat", "status"}) {
        SCOPED_TRACE(failing);
        const int shown = fx.shell.shows.load();
        {
            auto l = fx.core->state.lock();
            // The first pass clears the session, so the second pass puts one back.
            if (!l->session) {
                ServerSession s;
                s.token = std::string(43, 't');
                l->session = s;
            }
            l->session->heartbeat_due = fx.core->now() + (std::string(failing) == "heartbeat" ? 0s : 60s);
            l->session->status_due = fx.core->now();
            // A fresh State per pass keeps terminated_with from the first pass from leaking into
            // the second.
            job = std::make_shared<TestJob::State>();
            l->game_job = std::make_unique<TestJob>(job);
        }
        answers[failing] = refused("เซสชันหมดอายุ กรุณาเข้าสู่ระบบใหม่", true);
        EXPECT_EQ(tick(), Actions{failing});
        answers.erase(failing);
        auto l = fx.core->state.lock();
        EXPECT_FALSE(l->session);
        EXPECT_EQ(l->state, "signedout");
        EXPECT_EQ(l->error, "เซสชันหมดอายุ กรุณาเข้าสู่ระบบใหม่");
        // Ending the session terminates the running job with code 1.
        EXPECT_EQ(job->terminated_with, 1u);
        EXPECT_FALSE(l->game_job);
        EXPECT_EQ(fx.shell.shows.load(), shown + 1);
    }
}

TEST_F(PlayFixture, GrantedSlotStartsTheGameAndTheEndGivesItBack) {
    arm();
    answers["status"] = ok(R"({"state":"ready"})");
    // An armed session that sees "ready" asks to play in the same tick and launches the returned
    // link.
    EXPECT_EQ(tick(), (Actions{"status", "play"}));
    EXPECT_EQ(launched, Actions{k_link});
    {
        auto l = fx.core->state.lock();
        EXPECT_EQ(l->state, "connecting");
        // gameAddress is the host and port of the join link.
        EXPECT_EQ(l->gameAddress, "127.0.0.1:27016");
        EXPECT_TRUE(l->canKill);
        EXPECT_TRUE(l->game_job);
        EXPECT_EQ(l->session->game_started, fx.core->now());
        EXPECT_FALSE(l->session->join_armed);
        EXPECT_FALSE(l->error);
    }
    // Another "ready" now launches nothing: the slot is in use and no longer armed.
    fx.clock->advance(4s);
    // Four seconds later, another "ready" sends only the status poll.
    EXPECT_EQ(tick(), Actions{"status"});

    answers["status"] = ok(R"({"state":"active","connected":true})");
    fx.clock->advance(4s);
    // The "active"/connected status hides the window once and moves the state to "connected".
    EXPECT_EQ(tick(), Actions{"status"});
    EXPECT_EQ(fx.shell.hides.load(), 1);
    EXPECT_EQ(fx.core->state.lock()->state, "connected");

    // The game ends after connecting: only "leave", and the window comes back.
    job->active = 0;
    job->exit_code = 0;
    answers["status"] = ok(R"({"state":"idle"})");
    fx.clock->advance(1s);
    // The status was polled only 1 s earlier, so this tick sends just "leave" after seeing the job
    // end.
    EXPECT_EQ(tick(), Actions{"leave"});
    auto l = fx.core->state.lock();
    EXPECT_EQ(fx.shell.shows.load(), 1);
    EXPECT_FALSE(l->game_job);
    EXPECT_TRUE(job->dropped);
    EXPECT_FALSE(l->session->game_started);
    EXPECT_FALSE(l->launchError);
    EXPECT_FALSE(l->canKill);
}

TEST_F(PlayFixture, GameEndingBeforeConnectingIsReportedWithItsExitCode) {
    arm();
    answers["status"] = ok(R"({"state":"ready"})");
    EXPECT_EQ(tick(), (Actions{"status", "play"}));
    job->active = 0;
    job->exit_code = 0xC0000005u;
    answers["status"] = ok(R"({"state":"idle"})");
    fx.clock->advance(1s);
    // An exit before connecting adds a "diag" action that carries the exit code as uppercase hex
    // without a prefix. It is sent ahead of the "leave".
    EXPECT_EQ(tick(), (Actions{"diag|0.1.12|game-exit|C0000005|false", "leave"}));
    auto l = fx.core->state.lock();
    // The same code appears in the reason as 0x-prefixed hex.
    EXPECT_EQ(l->launchError, "ArcaneMP ปิดก่อนเชื่อมต่อ (ArcaneMP 0xC0000005) ตรวจ Event Viewer → Windows Logs → "
                              "Application ในเวลาที่เกมปิด");
    EXPECT_EQ(fx.shell.shows.load(), 1);
    EXPECT_FALSE(l->session->game_started);
}

TEST_F(PlayFixture, AfterTheKillButtonTheTickOnlyPollsTheStatus) {
    arm();
    answers["status"] = ok(R"({"state":"ready"})");
    EXPECT_EQ(tick(), (Actions{"status", "play"}));
    answers["status"] = ok(R"({"state":"idle"})");
    {
        auto l = fx.core->state.lock();
        // kill_game terminates the job with code 1 and clears canKill before the next tick.
        ASSERT_TRUE(kill_game(*fx.core, *l));
        EXPECT_EQ(job->terminated_with, 1u);
        EXPECT_FALSE(l->canKill);
    }
    // The killed game is not reported as an early exit, the slot is not given back a
    // second time and the window stays as it is; the poll the kill asked for comes at once.
    fx.clock->advance(1s);
    EXPECT_EQ(tick(), Actions{"status"});
    EXPECT_EQ(fx.shell.shows.load(), 0);
    auto l = fx.core->state.lock();
    EXPECT_FALSE(l->launchError);
    EXPECT_EQ(l->state, "idle");
}

// set_up changes the fixture before arm(). asks_to_play says whether the failure comes after a
// "play" action was sent.
struct PlayFailure {
    const char* name;
    std::function<void(PlayFixture&)> set_up;
    std::string error;
    bool asks_to_play;
};

class PlayFailures : public PlayFixture, public testing::WithParamInterface<PlayFailure> {};

TEST_P(PlayFailures, ReportGiveTheSlotBackAndShowTheReason) {
    GetParam().set_up(*this);
    arm();
    answers["status"] = ok(R"({"state":"ready"})");
    Actions expected{"status"};
    // In the already-running case the running game is found before "play" is asked, so that action
    // is absent.
    if (GetParam().asks_to_play) expected.push_back("play");
    expected.push_back("diag|0.1.12|game-start|-|false");
    expected.push_back("leave");
    EXPECT_EQ(tick(), expected);
    auto l = fx.core->state.lock();
    ASSERT_TRUE(l->session);
    EXPECT_EQ(l->state, "idle");
    EXPECT_EQ(l->error, GetParam().error);
    EXPECT_FALSE(l->session->join_armed);
    EXPECT_FALSE(l->session->game_started);
    EXPECT_FALSE(l->game_job);
    EXPECT_FALSE(l->gameAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlayFailures,
    ::testing::Values(
        PlayFailure{"PlayAnswerWithoutJoin",
                    [](PlayFixture& f) { f.answers["play"] = PlayFixture::ok(R"({"state":"ready"})"); },
                    "สล็อตเข้าเกมหมดอายุ กรุณาเข้าคิวใหม่", true},
        PlayFailure{"JoinNotText",
                    [](PlayFixture& f) { f.answers["play"] = PlayFixture::ok(R"({"state":"ready","join":7})"); },
                    "สล็อตเข้าเกมหมดอายุ กรุณาเข้าคิวใหม่", true},
        PlayFailure{"PlayRefused",
                    [](PlayFixture& f) { f.answers["play"] = PlayFixture::refused("ไม่มีสล็อต", true); },
                    "ไม่มีสล็อต", true},
        PlayFailure{"LinkToAnotherServer",
                    [](PlayFixture& f) {
                        // The join points at another host, so the link is rejected even though the
                        // ticket is well formed.
                        f.answers["play"] =
                            PlayFixture::ok(R"({"join":"arcanemp://10.0.0.9:27016?ticket=)" + k_ticket + "\"}");
                    },
                    "ลิงก์เข้าเกมต้องใช้ 127.0.0.1:27016", true},
        PlayFailure{"GameServerDown",
                    [](PlayFixture& f) { f.probe = fail("เชื่อมต่อเซิร์ฟเวอร์เกม 127.0.0.1:27016 ไม่ได้"); },
                    "เชื่อมต่อเซิร์ฟเวอร์เกม 127.0.0.1:27016 ไม่ได้", true},
        PlayFailure{"LauncherNotStarted",
                    [](PlayFixture& f) { f.launch_error = "เปิด ArcaneMP Launcher ไม่สำเร็จ: Permission denied (os error 13)"; },
                    "เปิด ArcaneMP Launcher ไม่สำเร็จ: Permission denied (os error 13)", true},
        PlayFailure{"GameAlreadyRunning",
                    [](PlayFixture& f) {
                        // The entry uses the game's executable name, so the real game-state
                        // refresh sees the game as already open.
                        platform::ProcessInfo game;
                        game.pid = 77;
                        game.image_name = "HogwartsLegacy.exe";
                        f.processes->running.push_back(game);
                    },
                    "ArcaneMP หรือ Hogwarts Legacy เปิดอยู่แล้ว", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
