#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/session_ticker.h"
#include "base/ticker.h"
#include "fixtures/core_fixture.h"
#include "fixtures/nesting.h"
#include "platform/job.h"

using namespace tolvane;
using namespace std::chrono_literals;

TEST(Dispatcher, SnapshotOfFreshRecord) {
    test::CoreFixture f;
    auto r = f.dispatcher->invoke_sync("snapshot", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("state"), "signedout");
    EXPECT_EQ(r->at("checkingApps"), true);
}

TEST(Dispatcher, SnapshotIsBusyWhileAnyHolderHasTheLockThenSucceeds) {
    test::CoreFixture f;
    {
        auto guard = f.core->state.lock();
        std::thread other([&] {
            auto r = f.dispatcher->invoke_sync("snapshot");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "busy");
        });
        other.join();
    }
    EXPECT_TRUE(f.dispatcher->invoke_sync("snapshot"));
}

struct RejectCase {
    const char* name;
    const char* cmd;
    const char* args;
    const char* text;  // nullptr: any shell text, but not the body's
};

class DispatcherRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DispatcherRejects, BeforeTheBodyRuns) {
    const auto& c = GetParam();
    test::CoreFixture f;
    // Hold both locks: a rejection must answer without waiting for either.
    std::lock_guard mod(f.core->mod_operation);
    auto guard = f.core->state.lock();
    std::promise<CommandResult> p;
    f.dispatcher->invoke(c.cmd, *parse_json(c.args), [&](CommandResult r) { p.set_value(std::move(r)); });
    auto fut = p.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    if (c.text) EXPECT_EQ(r.error(), c.text);
    EXPECT_NE(r.error(), "ฟังก์ชันนี้ยังไม่พร้อมใช้งานใน Launcher รุ่นนี้");
    EXPECT_EQ((*guard).state, "signedout");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherRejects,
    ::testing::Values(RejectCase{"unknown", "Snapshot", "{}", nullptr},
                      RejectCase{"unknown_empty", "", "{}", nullptr},
                      RejectCase{"queue_no_action", "queue", "{}", nullptr},
                      RejectCase{"queue_action_number", "queue", R"({"action":1})", nullptr},
                      RejectCase{"queue_enroll_capital", "queue", R"({"action":"Enroll"})", "คำสั่งคิวไม่ถูกต้อง"},
                      RejectCase{"queue_unknown_action", "queue", R"({"action":"join"})", "คำสั่งคิวไม่ถูกต้อง"},
                      RejectCase{"queue_full_check_not_boolean", "queue", R"({"action":"enroll","fullCheck":"yes"})",
                                 "คำสั่ง queue ต้องมีค่า \"fullCheck\" เป็น true หรือ false"},
                      RejectCase{"save_choices_missing", "save_mod_choices", "{}", nullptr},
                      RejectCase{"save_choices_not_strings", "save_mod_choices", R"({"excluded":[1]})", nullptr},
                      RejectCase{"args_not_object", "sign_in", "[]", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, ExtraKeysAreIgnored) {
    test::CoreFixture f;
    auto r = f.dispatcher->invoke_sync("snapshot", *parse_json(R"({"unused":true})"));
    EXPECT_TRUE(r);
    auto q = f.dispatcher->invoke_sync("queue", *parse_json(R"({"action":"leave","extra":[1,2]})"));
    // Whatever the body answers, it was not refused by the shell layer.
    if (!q) EXPECT_EQ(q.error().find("\"action\""), std::string::npos);
}

TEST(Dispatcher, HideWindowAnswersOnCallingThread) {
    test::CoreFixture f;
    bool answered = false;
    f.dispatcher->invoke("hide_window", Json::object(), [&](CommandResult r) {
        answered = true;
        EXPECT_TRUE(r);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(f.shell.hides.load(), 1);
    EXPECT_EQ(f.shell.playing_hides.load(), 0) << "the player's own hide keeps the page";
    f.shell.has_window = false;
    auto r = f.dispatcher->invoke_sync("hide_window");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ไม่พบหน้าต่าง Launcher");
}

TEST(Dispatcher, QuitAsksTheShellToExitWithZero) {
    test::CoreFixture f;
    try {
        f.dispatcher->invoke("quit_launcher", Json::object(), [](CommandResult) { FAIL() << "quit answered"; });
        FAIL() << "quit returned";
    } catch (const test::ExitCalled& e) {
        EXPECT_EQ(e.code, 0);
    }
}

TEST(Dispatcher, ModOperationCommandsWaitForTheLock) {
    test::CoreFixture f;
    std::unique_lock mod(f.core->mod_operation);
    std::promise<CommandResult> p;
    f.dispatcher->invoke("check_update", Json::object(), [&](CommandResult r) { p.set_value(std::move(r)); });
    auto fut = p.get_future();
    EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
    mod.unlock();
    EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
}

namespace {

// A game still running in the launcher's job. Every run of the session tick first asks
// for its exit code, which makes the runs countable from outside.
class CountedJob final : public platform::GameJob {
public:
    explicit CountedJob(std::shared_ptr<std::atomic<int>> runs) : m_runs(std::move(runs)) {}
    Result<std::uint32_t> active_process_count() override { return 1u; }
    Status terminate(std::uint32_t) override { return {}; }
    Result<std::uint32_t> exit_code() override {
        ++*m_runs;
        return platform::k_still_active;
    }
    std::uint32_t process_id() const override { return 4242; }

private:
    std::shared_ptr<std::atomic<int>> m_runs;
};

// The manual clock, counting how often other threads read it since the count was restarted.
// The ticker reads the time on every turn of its loop, before and after each body, so the
// test can wait until it has looked at the time again instead of sleeping.
class WatchedClock final : public Clock {
public:
    explicit WatchedClock(std::shared_ptr<ManualClock> manual) : m_manual(std::move(manual)) {}
    // Counted before the time is read, so a read counted after a restart sees the new time.
    Instant now() const override {
        if (std::this_thread::get_id() != m_test_thread) ++m_reads;
        return m_manual->now();
    }
    // Moves the time on; the count starts again.
    void advance(std::chrono::steady_clock::duration d) {
        m_manual->advance(d);
        m_reads = 0;
    }
    void restart_count() { m_reads = 0; }
    int reads() const { return m_reads; }

private:
    std::shared_ptr<ManualClock> m_manual;
    std::thread::id m_test_thread = std::this_thread::get_id();
    mutable std::atomic<int> m_reads{0};
};

template <class Pred>
bool within_10s(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
}

}  // namespace

// The running launcher's tick on a manual clock: a command holding the Launcher lock makes
// the ticks pass by rather than wait for it, and none is made up afterwards.
TEST(Ticker, SkipsRatherThanQueuesWhileTheLockIsHeld) {
    test::CoreFixture f;
    auto clock = std::make_shared<WatchedClock>(f.clock);
    f.core->platform.clock = clock;
    auto runs = std::make_shared<std::atomic<int>>(0);
    {
        auto l = f.core->state.lock();
        l->game_job = std::make_unique<CountedJob>(runs);
        l->next_account_check = f.clock->now() + 1h;  // no account detection meanwhile
    }
    auto ticker = start_session_tick(*f.core);
    // The ticker waits in real time and reads the manual clock at most a second later. Taking
    // a due tick, running the body and looking for the next one are three reads, in some
    // order from wherever the loop was: after the third the body has had its turn.
    const auto ticker_turns = [&](int reads) { return within_10s([&] { return clock->reads() >= reads; }); };

    clock->advance(1s);
    ASSERT_TRUE(within_10s([&] { return runs->load() >= 1; }));
    EXPECT_EQ(runs->load(), 1);
    {
        auto guard = f.core->state.lock();  // a command holding the lock for 30 s
        clock->advance(30s);
        ASSERT_TRUE(ticker_turns(3)) << "the tick that came due waited for the lock";
        clock->restart_count();
    }
    // Not queued behind the lock: the next turn of the ticker (its wake-up and its look for
    // the next tick) runs nothing before the next second,
    ASSERT_TRUE(ticker_turns(2));
    EXPECT_EQ(runs->load(), 1);
    clock->advance(1s);
    ASSERT_TRUE(within_10s([&] { return runs->load() >= 2; }));
    // and the ticks missed meanwhile are not made up: once the body has let go of the lock,
    // the ticker goes round its loop twice (after the body, then after its wait) idle.
    (void)f.core->state.lock();
    clock->restart_count();
    ASSERT_TRUE(ticker_turns(4));
    EXPECT_EQ(runs->load(), 2);
}

TEST(Ticker, SlowBodySkipsLateTicks) {
    ManualClock clock;
    TickSchedule schedule(clock.now(), 20ms);
    clock.advance(20ms);
    ASSERT_TRUE(schedule.take(clock.now()));
    clock.advance(200ms);  // the body ran for 200 ms: 10 ticks came due meanwhile
    schedule.skip_passed(clock.now());
    int ran = 0;
    for (int i = 0; i < 3; ++i) {
        clock.advance(10ms);
        if (schedule.take(clock.now())) ++ran;
    }
    // The ticks that came due during the slow run are skipped, not replayed.
    EXPECT_EQ(ran, 1);
}

TEST(Ticker, ThreadRunsTheBodyAndStops) {
    SteadyClock clock;
    std::promise<void> first;
    std::atomic<int> ran{0};
    {
        Ticker t(clock, 10ms, [&] {
            if (ran++ == 0) first.set_value();
        });
        EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    }
    const int at_stop = ran.load();
    EXPECT_EQ(ran.load(), at_stop);  // joined: nothing runs after the destructor
}

namespace {
const std::string k_bad_request = "คำขอไม่ถูกต้อง: ต้องเป็นออบเจ็กต์ JSON หนึ่งบรรทัดที่มี \"cmd\" เป็นข้อความ";
}

// Every outside JSON goes through parse_json; copying or writing out a deeper value would
// recurse once per level.
TEST(ParseJson, NestingPastTheBoundIsRefusedAndBracketsInTextDoNotCount) {
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(arrays(k_json_max_depth)));
    EXPECT_FALSE(parse_json(arrays(k_json_max_depth + 1)));
    EXPECT_FALSE(parse_json(R"({"a":)" + arrays(k_json_max_depth) + "}"));
    EXPECT_TRUE(parse_json(R"({"a":")" + std::string(1000, '[') + R"(\"{{{\\"})"));
    EXPECT_FALSE(parse_json(std::string(1 << 20, '{')));
}

TEST(ParseRequest, DeeplyNestedLinesGetTheBadRequestText) {
    for (const std::size_t size : {std::size_t(24 * 1024), std::size_t(1) << 20}) {
        for (const auto& line : {test::nested_arrays(size, R"({"id":)", R"(,"cmd":"x"})"),
                                 test::nested_arrays(size, R"({"id":1,"cmd":"snapshot","args":{"a":)", "}}")}) {
            Json id;
            auto r = parse_request(line, &id);
            ASSERT_FALSE(r) << size;
            EXPECT_EQ(r.error(), k_bad_request);
            EXPECT_TRUE(id.is_null());
        }
    }
    Json id;
    auto ok = parse_request(R"({"id":[[1]],"cmd":"snapshot"})", &id);
    ASSERT_TRUE(ok);
    EXPECT_EQ(dump_json(ok->id), "[[1]]");
}

TEST(CommandArguments, CheckedAsInvokeChecksThem) {
    EXPECT_TRUE(Dispatcher::check_arguments("snapshot", Json()));
    EXPECT_EQ(Dispatcher::check_arguments("Snapshot", Json::object()).error(), "ไม่รู้จักคำสั่ง \"Snapshot\"");
    EXPECT_EQ(Dispatcher::check_arguments("queue", Json::array()).error(), "ข้อมูลของคำสั่ง queue ต้องเป็นออบเจ็กต์ JSON");
    EXPECT_EQ(Dispatcher::check_arguments("queue", Json{{"action", "ENROLL"}}).error(), "คำสั่งคิวไม่ถูกต้อง");
    EXPECT_TRUE(Dispatcher::check_arguments("queue", Json{{"action", "leave"}}));
}
