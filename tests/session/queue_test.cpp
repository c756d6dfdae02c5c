/*
 * Tests run_queue_command directly, with a QueueEnvironment whose hooks replace the game-folder
 * lookup, both running-game checks, the signed exchange and the launcher lookup, while mod files
 * come from a loopback mod server. The signed-action hook records each action name and session
 * token under a mutex and answers with `next`, so a test scripts the server by assigning it before
 * a call. Other tests cover send_diagnostic's time limit and the text diagnostic_text builds. The
 * mod-choice commands are driven through the dispatcher.
 */
#include <gtest/gtest.h>

#include <future>

#include "fixtures/core_fixture.h"
#include "mods/mod_server.h"
#include "session/queue.h"

using namespace tolvane;
using namespace tolvane::mods;
using namespace tolvane::session;
namespace stdfs = std::filesystem;
using test::ReceivedRequest;
using test::ServerResponse;

namespace {

// A 43-character token; its repeated letter tells it apart from the other account's token in the
// sign-out test.
const std::string k_token(43, 't');

// The queue command against the loopback mod server. The signed exchange itself belongs
// to the server API client; here it is a recorder that answers as told.
struct QueueFixture : testing::Test {
    // Members are built in declaration order: the mod server comes first so its CA file exists for
    // the Core fixture, and the game layout follows the fixture whose sandbox it uses.
    QueueFixture() : fx(test::test_settings(), mods.server->ca_file()), game(fx.sandbox / "world") {
        env = default_queue_environment(*fx.core);
        env.sync.load_game_folder = [this](const stdfs::path&) -> Result<GameFolders> {
            return GameFolders{game.game, game.mods};
        };
        // The sync's own running check always answers false. Only refresh_game_state follows
        // game_running, so that earlier check is the one a test can flip.
        env.sync.game_running = []() -> Result<bool> { return false; };
        env.refresh_game_state = [this](Launcher&) -> Result<bool> { return game_running; };
        env.signed_action = [this](const ServerSession& s, const std::shared_ptr<HttpClient>&, const std::string& a,
                                   const std::optional<ExchangeBound>&) {
            // The exchange may run off the test thread, hence the lock. It returns a copy of
            // `next` as it stands at call time.
            std::lock_guard l(mutex);
            actions.push_back(a);
            tokens.push_back(s.token);
            return next;
        };
        env.locate_arcanemp_launcher = [this]() { return arcanemp; };
        next.answer = Json::parse(R"({"state":"waiting","position":3})");
        // The session has no device key; the recorder never uses one.
        sign_in(k_token);
    }

    // Replaces any session with a fresh one at the mod server's origin, so fields such as
    // join_armed start from their defaults.
    void sign_in(const std::string& token) {
        auto g = fx.core->state.lock();
        ServerSession s;
        s.origin = *parse_url(mods.origin());
        s.token = token;
        g->session = s;
        g->state = "idle";
    }

    Result<Json> queue(const std::string& action) { return run_queue_command(*fx.core, action, env); }

    std::vector<std::string> recorded() {
        std::lock_guard l(mutex);
        return actions;
    }

    test::ModServer mods;
    test::CoreFixture fx;
    test::GameLayout game;
    QueueEnvironment env;
    bool game_running = false;
    std::optional<stdfs::path> arcanemp;
    std::mutex mutex;
    std::vector<std::string> actions;
    std::vector<std::string> tokens;
    ActionResult next;
};

TEST_F(QueueFixture, EnrollSynchronisesRecordsTheOutcomeAndEnrolls) {
    mods.publish("a.pak", "aaa");
    test::write_bytes(game.mods / "mine.txt", "player file");
    {
        auto g = fx.core->state.lock();
        // A successful enroll must clear both stale errors.
        g->launchError = "old";
        g->error = "old error";
    }
    auto r = queue("enroll");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(recorded(), (std::vector<std::string>{"enroll"}));

    auto g = fx.core->state.lock();
    EXPECT_EQ(g->verifiedMods, 1u);
    const auto backup = fx.sandbox / "data" / "Tolvane Mod Backups";
    ASSERT_TRUE(g->modBackup);
    // The backup path is followed by a separator, so each run's backup sits in a subfolder of the
    // backups folder.
    EXPECT_EQ(g->modBackup->rfind("ตรวจพบม็อดไม่ตรงกัน สำรอง 1 รายการไว้ที่ " + backup.string() + "/", 0), 0u)
        << *g->modBackup;
    EXPECT_EQ(g->state, "waiting");
    EXPECT_EQ(g->position, 3u);
    EXPECT_FALSE(g->launchError);
    EXPECT_FALSE(g->error);
    ASSERT_TRUE(g->session);
    EXPECT_TRUE(g->session->join_armed);
    EXPECT_EQ(g->session->status_due, fx.core->now());
}

TEST_F(QueueFixture, NothingToBackUpLeavesModBackupEmpty) {
    mods.publish("a.pak", "aaa");
    {
        auto g = fx.core->state.lock();
        // A stale backup message is cleared when the sync moved nothing.
        g->modBackup = "from an earlier run";
    }
    ASSERT_TRUE(queue("enroll"));
    auto g = fx.core->state.lock();
    EXPECT_FALSE(g->modBackup);
    EXPECT_EQ(g->verifiedMods, 1u);
}

TEST_F(QueueFixture, SignOutOrAccountChangeDuringDownloadsEndsAfterTheInstall) {
    // The two rounds share one fixture. The second publishes b.pak next to a.pak and signs back in
    // with k_token, so a change of account is distinguished from a sign-out.
    for (const bool other_account : {false, true}) {
        mods.publish(other_account ? "b.pak" : "a.pak", "bytes");
        // While the file streams, the background tick or a command changes the session.
        mods.misbehave[other_account ? "b.pak" : "a.pak"] = [this, other_account](const std::string& body) {
            if (other_account) sign_in(std::string(43, 'o'));
            else fx.core->state.lock()->session.reset();
            ServerResponse r;
            r.body = body;
            return r;
        };
        sign_in(k_token);
        auto r = queue("enroll");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), other_account ? "บัญชีเปลี่ยนระหว่างตรวจม็อด กรุณาลองใหม่" : "เข้าสู่ระบบก่อน");
        // The sync still installs the file and counts it (1 file, then 2), but the changed session
        // stops the run before anything is signed.
        EXPECT_TRUE(stdfs::exists(game.mods / (other_account ? "b.pak" : "a.pak")));
        EXPECT_EQ(fx.core->state.lock()->verifiedMods, other_account ? 2u : 1u);
        EXPECT_TRUE(recorded().empty());  // no "enroll", no diagnostic
    }
}

TEST_F(QueueFixture, FailedSyncReportsModSyncAndKeepsTheFields) {
    mods.manifest_body = "not json";
    {
        auto g = fx.core->state.lock();
        // Earlier values that a failed sync must leave as they were.
        g->verifiedMods = 7;
        g->modBackup = "kept";
    }
    auto r = queue("enroll");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "รูปแบบรายการม็อดไม่ถูกต้อง");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"diag|0.1.12|mod-sync|-|false"}));
    auto g = fx.core->state.lock();
    EXPECT_EQ(g->verifiedMods, 7u);
    EXPECT_EQ(g->modBackup, "kept");
    EXPECT_FALSE(g->error);
}

TEST_F(QueueFixture, DiagnosticNamesTheMultiplayerLog) {
    // A launcher path with a log file beside it makes the diagnostic's last field true.
    arcanemp = fx.sandbox / "ArcaneMP" / "ArcaneMPLauncher.exe";
    test::write_bytes(*arcanemp, "exe");
    test::write_bytes(arcanemp->parent_path() / "logs" / "ArcaneMP.log", "log");
    mods.manifest_body = "not json";
    ASSERT_FALSE(queue("enroll"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"diag|0.1.12|mod-sync|-|true"}));
    // The code field is eight uppercase, zero-padded hex digits: 1 becomes 00000001.
    EXPECT_EQ(diagnostic_text("game-exit", 0xC0000005u, false), "diag|0.1.12|game-exit|C0000005|false");
    EXPECT_EQ(diagnostic_text("game-exit", 1u, true), "diag|0.1.12|game-exit|00000001|true");
}

TEST_F(QueueFixture, DiagnosticSignsOnlyWithinItsLimit) {
    using namespace std::chrono_literals;
    // A server that answers at once, or only after the caller gave up; the limit given, or
    // the 3 s the callers use. The caller must be back by its limit (plus scheduling room),
    // and an exchange it abandoned must not go on to sign: the next holder of the Launcher
    // lock may be using the key by then.
    const struct {
        const char* name;
        bool answers;
        std::optional<std::chrono::milliseconds> limit;  // none: the default
    } cases[] = {
        {"answering server, default limit", true, std::nullopt},
        {"silent server, 50 ms", false, 50ms},
        {"silent server, default limit", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto limit = c.limit.value_or(3s);
        auto gate = std::make_shared<std::promise<void>>();
        auto released = gate->get_future().share();
        auto outcome = std::make_shared<std::promise<bool>>();
        // A separate environment holding only the exchange hook.
        QueueEnvironment server;
        server.signed_action = [answers = c.answers, released, outcome](
                                   const ServerSession&, const std::shared_ptr<HttpClient>&, const std::string&,
                                   const std::optional<ExchangeBound>& bound) {
            // A silent server blocks until the gate is opened, after the caller has given up. It
            // may only sign through the bound's gate, so an abandoned exchange must find that gate
            // closed and leave signed_it false.
            if (!answers) released.wait();
            bool signed_it = false;
            if (bound && bound->gate) (void)bound->gate->run([&] { signed_it = true; });
            outcome->set_value(signed_it);
            return ActionResult{};
        };
        auto signed_it = outcome->get_future();
        // On its own thread, so that a caller ignoring its limit fails here instead of
        // hanging the suite.
        const auto started = std::chrono::steady_clock::now();
        auto caller = std::async(std::launch::async, [&] {
            // The hook ignores the session and client, so an empty session and a null client are
            // enough.
            if (c.limit) send_diagnostic(ServerSession{}, nullptr, "game-exit", 1u, server, *c.limit);
            else send_diagnostic(ServerSession{}, nullptr, "game-exit", 1u, server);
        });
        // The caller gets its limit plus one second to return before this check fails.
        const bool returned = caller.wait_for(limit + 1s) == std::future_status::ready;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(returned) << "send_diagnostic did not give up at its limit";
        if (c.answers) {
            EXPECT_TRUE(signed_it.get());
        } else {
            // A silent server makes the caller wait out at least the full limit.
            EXPECT_GE(elapsed, limit);
            gate->set_value();  // lets the abandoned exchange (and a stuck caller) finish
            EXPECT_FALSE(signed_it.get());
        }
        // Rethrows anything the caller's thread threw.
        caller.get();
    }
}

TEST_F(QueueFixture, RefusalsAndChecks) {
    // A game already running stops before anything else.
    game_running = true;
    EXPECT_EQ(queue("enroll").error(), "ArcaneMP หรือ Hogwarts Legacy เปิดอยู่แล้ว");
    game_running = false;
    // The running-game refusal comes before any request to the mod server.
    EXPECT_EQ(mods.server->request_count(), 0u);

    // A refusal that keeps the session fills `error`.
    next = ActionResult{std::nullopt, {"คิวปิดอยู่", false}};
    EXPECT_EQ(queue("enroll").error(), "คิวปิดอยู่");
    {
        auto g = fx.core->state.lock();
        EXPECT_EQ(g->error, "คิวปิดอยู่");
        EXPECT_TRUE(g->session);
    }
    // One that ends the session signs out with the text.
    next = ActionResult{std::nullopt, {"เซสชันหมดอายุ", true}};
    EXPECT_EQ(queue("leave").error(), "เซสชันหมดอายุ");
    {
        auto g = fx.core->state.lock();
        EXPECT_FALSE(g->session);
        EXPECT_EQ(g->state, "signedout");
        EXPECT_EQ(g->error, "เซสชันหมดอายุ");
    }
    // Once signed out, both actions are refused with the no-session text, before any exchange.
    EXPECT_EQ(queue("leave").error(), "เข้าสู่ระบบก่อน");
    EXPECT_EQ(queue("enroll").error(), "เข้าสู่ระบบก่อน");
}

TEST_F(QueueFixture, LeaveDisarmsWithoutSynchronising) {
    {
        auto g = fx.core->state.lock();
        // Armed by hand, so the test checks that a successful "leave" disarms it.
        g->session->join_armed = true;
    }
    next.answer = Json::parse(R"({"state":"idle"})");
    ASSERT_TRUE(queue("leave"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"leave"}));
    EXPECT_EQ(mods.server->request_count(), 0u);
    auto g = fx.core->state.lock();
    EXPECT_FALSE(g->session->join_armed);
    EXPECT_EQ(g->state, "idle");
}

TEST_F(QueueFixture, ModChoicesCommands) {
    mods.publish("Req.pak", "r");
    mods.publish("Hat.pak", "h", true);
    auto& d = *fx.dispatcher;
    ASSERT_TRUE(d.invoke_sync("save_mod_choices", Json::parse(R"({"excluded":["Hat"]})")));
    // The excluded ids are saved as a compact JSON array in the config folder.
    EXPECT_EQ(test::read_bytes(fx.sandbox / "config" / "mod-opt-outs.json"), R"(["Hat"])");
    auto choices = d.invoke_sync("mod_choices", Json::object());
    ASSERT_TRUE(choices) << choices.error();
    // The list holds only the optional mod, with "selected" false because it is excluded.
    EXPECT_EQ(dump_json(*choices), R"([{"id":"Hat","title":"Hat","description":"","optional":true,"selected":false}])");
    // An id containing a path such as "../x" is rejected.
    EXPECT_EQ(d.invoke_sync("save_mod_choices", Json::parse(R"({"excluded":["../x"]})")).error(),
              "ตัวเลือกม็อดไม่ถูกต้อง");

    fx.core->state.lock()->session.reset();
    // Listing choices needs a session, while saving them does not.
    EXPECT_EQ(d.invoke_sync("mod_choices", Json::object()).error(), "เข้าสู่ระบบก่อน");
    // Saving needs no sign-in.
    EXPECT_TRUE(d.invoke_sync("save_mod_choices", Json::parse(R"({"excluded":[]})")));
}

}  // namespace
