// The queue command as the page runs it: through the dispatcher, with the saved game
// folder, the real process table and a community server that checks every proof itself
// and serves the mod files.
#include <gtest/gtest.h>

#include <future>

#include "community_server/community_server.h"
#include "fixtures/core_fixture.h"
#include "fixtures/simulator_process.h"
#include "game/game_fixture.h"
#include "game/game_folder.h"
#include "mods/digest_fixture.h"
#include "mods/mod_fixture.h"
#include "platform/key_storage.h"
#include "server/api_client.h"
#include "server/device_key.h"

using namespace tolvane;
namespace stdfs = std::filesystem;
using test::ActionCall;
using test::json_answer;
using test::ReceivedRequest;
using test::ServerResponse;

namespace {

// A Core as a player has it once signed in: a saved game folder with its executables, the
// real process table (limited to programs under the sandbox), a registry hive, a device key
// in the local data folder and an activated session at `origin`.
struct SignedInPlayer {
    // Builds the player's folders, platform pieces and saved game folder but does not sign in.
    // Tests call sign_in once the server is up, and QueueCommand and DemoQueue do that in SetUp. A
    // failed save throws, so the fixture fails before any test body runs.
    SignedInPlayer(std::string origin_text, const std::string& ca_file)
        : api_origin(std::move(origin_text)), fx(test::test_settings(), ca_file) {
        auto& p = fx.core->platform;
        registry = platform::make_file_registry(fx.sandbox / "registry");
        // The registry is also kept as a member so tests can write keys into it later, as the
        // failed-sync test does when it registers a launcher command.
        p.registry = registry;
        p.keys = platform::make_host_key_storage(*p.local_data_dir);
        // Wrapping the real process table limits it to programs under the sandbox root, so only
        // fakes spawned by a test can count as a running game.
        p.processes = std::make_shared<test::ProcessesUnder>(platform::make_proc_process_table(), fx.sandbox.root());

        game = fx.sandbox / "Games" / "Hogwarts Legacy";
        // Each executable is a two-byte stub starting with the MZ header; only its presence at
        // these relative paths is set up here.
        for (const char* exe : {"HogwartsLegacy.exe", "Phoenix/Binaries/Win64/HogwartsLegacy.exe",
                                "Phoenix/Binaries/Win64/Phoenix-Win64-Shipping.exe"})
            test::write_bytes(game / exe, "MZ");
        stdfs::create_directories(game / "Phoenix" / "Content" / "Paks");
        // std::filesystem::canonical needs the path to exist, which is why it runs after the
        // directories are created. The resolved path then matches paths the Core derives. The mods
        // folder is derived from it but not created, so an install has to create it.
        game = stdfs::canonical(game);
        mods_dir = game / "Phoenix" / "Content" / "Paks" / "~mods";
        auto saved = save_game_folder(*p.config_dir, game);
        if (!saved) throw std::runtime_error(saved.error());
    }

    // What sign-in leaves behind: the key bound by "start", then "activatesdk".
    void sign_in() {
        auto key = open_device_key(fx.core->platform, fx.core->settings);
        ASSERT_TRUE(key) << key.error();
        auto origin = parse_api_origin(api_origin);
        ASSERT_TRUE(origin) << origin.error();
        const Json start{{"publicKey", *export_public_key(*key)},
                         {"discordId", "123456789012345678"},
                         {"steamId", "76561197960265729"}};
        auto started = call_launcher_api(*fx.http, *origin, "start", start);
        ASSERT_TRUE(started) << started.error().message;
        // The token is kept so proven_actions can pick this session's proofs out of the server's
        // log. A later sign_in replaces it.
        token = started.value()["session"].get<std::string>();
        auto activated = signed_action(*fx.http, *origin, token, *key, "activatesdk", DiscordAuthorization{"c", "v", "r"});
        ASSERT_TRUE(activated) << activated.error().message;

        ServerSession s;
        s.origin = *origin;
        s.token = token;
        // The key moves into the session only after both exchanges above have used it.
        s.key = std::make_shared<DeviceKey>(std::move(key).value());
        // One lock covers both assignments, so no other thread sees the session without the "idle"
        // state.
        auto g = fx.core->state.lock();
        g->session = std::move(s);
        g->state = "idle";
    }

    Result<Json> queue(const std::string& action) {
        // Runs the command through the dispatcher and waits, as the page does. The action name is
        // its only argument.
        return fx.dispatcher->invoke_sync("queue", Json{{"action", action}});
    }

    // Drains the shell's event queue, so a later call sees only newer events. Every event must be
    // a progress event, and each payload is dumped to compact JSON so tests can compare it with
    // string literals.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : fx.shell.take_events()) {
            EXPECT_EQ(name, "tolvane-mod-progress");
            out.push_back(dump_json(payload));
        }
        return out;
    }

    std::string api_origin;
    test::CoreFixture fx;
    std::shared_ptr<platform::Registry> registry;
    stdfs::path game, mods_dir;
    std::string token;
};

// Starting the fixture server can fail, and the constructor throws in that case so no test runs
// against a missing server.
struct ServerHolder {
    ServerHolder() {
        auto s = test::CommunityServer::start();
        if (!s) throw std::runtime_error(s.error());
        server = std::move(s.value());
    }
    std::unique_ptr<test::CommunityServer> server;
};

// Against the community-server fixture, which checks every proof itself, with the mod
// manifest and files published by each test.
struct QueueCommand : testing::Test, ServerHolder, SignedInPlayer {
    // Base classes are built in declaration order, so ServerHolder's server already exists when
    // SignedInPlayer reads its origin and CA file here. The routes are installed before SetUp
    // signs in. The manifest route runs on the server's thread, which is why it takes the mutex.
    QueueCommand() : SignedInPlayer(server->origin(), server->ca_file()) {
        server->http().route("GET", "/api/mods/v2", [this](const ReceivedRequest&) {
            std::lock_guard l(mutex);
            ServerResponse r;
            r.headers = {{"Content-Type", "application/json"}};
            // Text set by serve_manifest_text wins over the manifest generated from the published
            // files.
            r.body = manifest_body ? *manifest_body : manifest_json();
            return r;
        });
        server->on_action("enroll", [](ActionCall&) {
            // Every enroll answers "waiting" at position 4, the value the first test checks.
            return json_answer(200, Json{{"state", "waiting"}, {"position", 4}, {"connected", false}});
        });
        server->on_action("leave", [](ActionCall&) {
            return json_answer(200, Json{{"state", "idle"}, {"position", 0}, {"connected", false}});
        });
    }

    void SetUp() override { sign_in(); }

    // Adds the file to the manifest and serves its bytes at a path built from its SHA-256 digest
    // and name. The bytes are captured by value.
    void publish(const std::string& name, const std::string& bytes, bool optional = false) {
        auto f = test::mod_file(name, bytes, optional);
        {
            std::lock_guard l(mutex);
            files.push_back(f);
        }
        server->http().route("GET", "/api/mods/files/" + f.sha256 + "/" + name, [this, bytes](const ReceivedRequest&) {
            // The hook is copied under the lock and run outside it. It can then block on a
            // promise, or spawn a process, without holding the mutex the manifest route needs.
            std::function<void()> during;
            {
                std::lock_guard l(mutex);
                during = while_downloading;
            }
            if (during) during();
            ServerResponse r;
            r.body = bytes;
            return r;
        });
    }
    // Replaces the manifest body for every later manifest request.
    void serve_manifest_text(std::string text) {
        std::lock_guard l(mutex);
        manifest_body = std::move(text);
    }
    void on_download(std::function<void()> f) {
        std::lock_guard l(mutex);
        while_downloading = std::move(f);
    }

    // Guarded by mutex.
    std::string manifest_json() const {
        Json list = Json::array();
        for (const auto& f : files)
            list.push_back(Json{{"name", f.name}, {"sha256", f.sha256}, {"size", f.size}, {"optional", f.optional}});
        return dump_json(Json{{"version", 1}, {"files", list}});
    }

    // The actions this session proved after sign-in, in order.
    std::vector<std::string> proven_actions() {
        std::vector<std::string> out;
        for (const auto& p : server->proofs())
            if (p.session == token && p.action != "activatesdk")
                out.push_back(p.verified ? p.action : "UNVERIFIED " + p.action);
        return out;
    }

    // rfind at position 0 works as a prefix test. It counts manifest and file requests alike.
    std::size_t mod_requests() const {
        std::size_t n = 0;
        for (const auto& r : server->http().requests())
            if (r.path().rfind("/api/mods/", 0) == 0) ++n;
        return n;
    }

    std::mutex mutex;
    std::vector<mods::ModFile> files;
    std::optional<std::string> manifest_body;
    std::function<void()> while_downloading;
};

TEST_F(QueueCommand, EnrollSyncsTheModsThenEnrollsAndLeaveGivesTheSlotBack) {
    // The 200,000-byte file, the optional Hat.pak and a stray player file together exercise
    // downloading, optional mods and the backup of unknown files.
    publish("Core.pak", std::string(200'000, 'c'));
    publish("Hat.pak", "hat bytes", true);
    test::write_bytes(mods_dir / "mine.txt", "the player's own file");

    auto r = queue("enroll");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());

    // Progress reached the page: checking, downloading from 0 up to 100, installing, ready.
    auto events = stages();
    // Only the first two and last three events are pinned. Any number of intermediate
    // "downloading" events in between passes.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], R"({"stage":"checking","percent":null})");
    EXPECT_EQ(events[1], R"({"stage":"downloading","percent":0})");
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{R"({"stage":"downloading","percent":100})",
                                        R"({"stage":"installing","percent":null})",
                                        R"({"stage":"ready","percent":100})"}));

    EXPECT_EQ(test::read_bytes(mods_dir / "Core.pak"), std::string(200'000, 'c'));
    EXPECT_EQ(test::read_bytes(mods_dir / "Hat.pak"), "hat bytes");
    // The player's file is not in the manifest, so the sync moves it out of the mods folder into
    // the backup named by modBackup.
    EXPECT_FALSE(stdfs::exists(mods_dir / "mine.txt"));
    EXPECT_EQ(proven_actions(), (std::vector<std::string>{"enroll"}));
    {
        auto g = fx.core->state.lock();
        EXPECT_EQ(g->verifiedMods, 2u);
        // The backup message is this fixed text followed by the backup folder's path. The
        // remainder after the prefix is read back as that path.
        const std::string prefix = "ตรวจพบม็อดไม่ตรงกัน สำรอง 1 รายการไว้ที่ ";
        ASSERT_TRUE(g->modBackup);
        ASSERT_EQ(g->modBackup->rfind(prefix, 0), 0u) << *g->modBackup;
        const stdfs::path backup = g->modBackup->substr(prefix.size());
        EXPECT_EQ(backup.parent_path(), fx.sandbox / "data" / "Tolvane Mod Backups");
        EXPECT_EQ(test::read_bytes(backup / "mine.txt"), "the player's own file");
        EXPECT_EQ(g->state, "waiting");
        EXPECT_EQ(g->position, 4u);
        EXPECT_FALSE(g->error);
        ASSERT_TRUE(g->session);
        EXPECT_TRUE(g->session->join_armed);
        // The next status poll is due at the Core's current time, so it runs right away.
        EXPECT_EQ(g->session->status_due, fx.core->now());
    }

    // Leave sends only the signed "leave": no manifest, no files.
    const auto before = mod_requests();
    ASSERT_TRUE(queue("leave"));
    EXPECT_EQ(mod_requests(), before);
    EXPECT_EQ(proven_actions(), (std::vector<std::string>{"enroll", "leave"}));
    auto g = fx.core->state.lock();
    EXPECT_EQ(g->state, "idle");
    EXPECT_FALSE(g->session->join_armed);
}

// One scripted server refusal: the action refused, the HTTP status and error code sent, the text
// the player must see, and whether the session must end.
struct Refusal {
    const char* action;
    int status;
    const char* code;
    const char* text;
    bool ends_session;
};

TEST_F(QueueCommand, ServerRefusalsEndTheSessionOnlyWhenTheyMustAndAlwaysTellThePlayer) {
    publish("Core.pak", "core");
    const Refusal cases[] = {
        {"enroll", 403, "forbidden", "เซิร์ฟเวอร์ไม่อนุญาตให้ใช้ Launcher รุ่นนี้", false},
        {"leave", 409, "queue_closed", "เซิร์ฟเวอร์กำลังมีปัญหา กรุณาลองใหม่", false},
        {"leave", 401, "session_expired", "เซสชันหมดอายุ กรุณาเข้าสู่ระบบใหม่", true},
        {"enroll", 403, "device_conflict",
         "บัญชี Steam หรือกุญแจเครื่องไม่ตรงกับที่ผูกไว้ หากเปลี่ยนเครื่องหรือต้องเปลี่ยนกุญแจจาก TPM ให้ติดต่อแอดมิน", true},
    };
    // State carries over from row to row. A row that ended the session is followed by a fresh
    // sign-in, and the stale error is cleared so each row checks only its own text.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.code);
        // A new sign-in gets a new token from "start", and the token member follows it, so the
        // check below compares against the current session.
        if (!fx.core->state.lock()->session) sign_in();
        fx.core->state.lock()->error.reset();
        const int status = c.status;
        const std::string code = c.code;
        // Replaces the route installed for this action. The status and code are copied into the
        // handler.
        server->on_action(c.action, [status, code](ActionCall&) { return json_answer(status, Json{{"error", code}}); });

        auto r = queue(c.action);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        ASSERT_FALSE(proven_actions().empty());
        // The refusal comes after the server recorded the proof, so the last proven action is the
        // refused one.
        EXPECT_EQ(proven_actions().back(), c.action);  // refused after the proof was checked
        auto g = fx.core->state.lock();
        EXPECT_EQ(g->error, c.text);
        if (c.ends_session) {
            EXPECT_FALSE(g->session);
            EXPECT_EQ(g->state, "signedout");
        } else {
            ASSERT_TRUE(g->session);
            EXPECT_EQ(g->session->token, token);
            EXPECT_EQ(g->state, "idle");
        }
        // An enroll that was refused still synchronised first.
        if (std::string(c.action) == "enroll") EXPECT_EQ(test::read_bytes(mods_dir / "Core.pak"), "core");
    }
}

// With the saved folder file deleted, the sync fails before fetching anything. The diagnostic
// reports "mod-sync" with "-" in the code field and false as its last field.
TEST_F(QueueCommand, FailedSyncSendsASignedModSyncReportWithTheLogFlag) {
    // No usable game folder, and no ArcaneMP registered: the log flag is false.
    stdfs::remove(fx.sandbox / "config" / "game-folder.txt");
    auto r = queue("enroll");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ไม่พบโฟลเดอร์ Hogwarts Legacy กรุณากด Browse เกม");
    EXPECT_EQ(proven_actions(), (std::vector<std::string>{"diag|0.1.12|mod-sync|-|false"}));

    // A registered ArcaneMP with its log, and a manifest that does not parse.
    ASSERT_TRUE(save_game_folder(fx.sandbox / "config", game));
    const auto exe = fx.sandbox / "ArcaneMP" / "ArcaneMPLauncher.exe";
    test::write_bytes(exe, "MZ");
    test::write_bytes(exe.parent_path() / "logs" / "ArcaneMP.log", "log");
    // Registers the launcher as the user's handler command, with the executable and "%1" each in
    // quotes. Together with the log file under its logs folder, this turns the diagnostic's last
    // field to true.
    test::set_string(*registry, platform::Hive::current_user, test::k_scheme_key_user, "",
                     "\"" + exe.string() + "\" \"%1\"");
    // A valid JSON object followed by extra text still counts as a bad manifest, so the whole body
    // must parse.
    serve_manifest_text(R"({"version":1,"files":[]} trailing)");
    r = queue("enroll");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "รูปแบบรายการม็อดไม่ถูกต้อง");
    EXPECT_EQ(proven_actions(),
              (std::vector<std::string>{"diag|0.1.12|mod-sync|-|false", "diag|0.1.12|mod-sync|-|true"}));
    auto g = fx.core->state.lock();
    EXPECT_FALSE(g->verifiedMods);
    EXPECT_EQ(g->state, "idle");
}

// The mod-operation lock under real contention: commands that need it, started while an
// enroll is downloading, run only after its install; the snapshot answers meanwhile.
// The page's full check reaches the sync: a cache entry that calls the stale file on disk
// right is not consulted, and the file is downloaded again.
TEST_F(QueueCommand, FullCheckReadsEveryFileWhateverTheCacheSays) {
    publish("Core.pak", "right bytes");
    // The forged cache records the right digest for a file whose bytes on disk are wrong. Only a
    // sync that rereads the file finds the mismatch.
    test::write_bytes(mods_dir / "Core.pak", "wrong bytes");
    stdfs::create_directories(fx.sandbox / "data");
    // save_file_atomically returns 0 on success. It writes the cache owner-only and replaces any
    // existing one.
    ASSERT_EQ(platform::save_file_atomically(
                  fx.sandbox / "data" / mods::k_digest_cache_file,
                  test::forged_cache(mods_dir, mods_dir / "Core.pak", test::mod_file("Core.pak", "right bytes").sha256),
                  platform::Access::owner_only, platform::Existing::replace),
              0);
    // Invoked directly because the queue helper cannot pass "fullCheck".
    auto r = fx.dispatcher->invoke_sync("queue", Json{{"action", "enroll"}, {"fullCheck", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_bytes(mods_dir / "Core.pak"), "right bytes");
    EXPECT_EQ(proven_actions(), (std::vector<std::string>{"enroll"}));
}

// Only the first download signals "downloading", through call_once, in case the hook runs more
// than once. Every download then blocks until released. The enroll runs on its own thread, and the
// main thread waits until the lock is certainly held.
TEST_F(QueueCommand, ModCommandsWaitForARunningEnrollAndTheSnapshotDoesNot) {
    using namespace std::chrono_literals;
    publish("Core.pak", "core bytes");
    std::promise<void> downloading;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag first;
    on_download([&] {
        std::call_once(first, [&] { downloading.set_value(); });
        released.wait();
    });
    auto enroll = std::async(std::launch::async, [&] { return queue("enroll"); });
    downloading.get_future().wait();

    // Each waiting command notes whether the enroll's install had happened when it ran.
    struct Waiter {
        std::promise<bool> installed_first;
    };
    Waiter save, find;
    const stdfs::path installed = mods_dir / "Core.pak";
    // Both commands return at once and report through callbacks, which record whether Core.pak was
    // installed when each one finished.
    fx.dispatcher->invoke("save_mod_choices", Json{{"excluded", Json::array()}},
                          [&](CommandResult) { save.installed_first.set_value(stdfs::exists(installed)); });
    fx.dispatcher->invoke("find_game_folder", Json::object(),
                          [&](CommandResult) { find.installed_first.set_value(stdfs::exists(installed)); });
    auto saved = save.installed_first.get_future();
    auto found = find.installed_first.get_future();

    // The snapshot must answer while the enroll is still blocked inside its download.
    auto snapshot = fx.dispatcher->invoke_sync("snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Time for a command that skipped the lock to show itself.
    EXPECT_EQ(saved.wait_for(300ms), std::future_status::timeout);
    // The 300 ms spent on the first wait covers both commands, so the second needs no more.
    EXPECT_EQ(found.wait_for(0ms), std::future_status::timeout);

    release.set_value();
    auto r = enroll.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(saved.get());
    EXPECT_TRUE(found.get());
    // The callbacks capture locals by reference, so the dispatcher must be idle before they go out
    // of scope.
    fx.dispatcher->wait_idle();
}

TEST_F(QueueCommand, ARunningGameStopsTheEnrollBeforeOrAfterTheDownloads) {
    const auto exe = game / "HogwartsLegacy.exe";
    publish("Core.pak", "core");
    stdfs::create_directories(mods_dir);
    test::write_bytes(mods_dir / "mine.txt", "keep");

    {
        // Already running: nothing is fetched at all.
        test::Spawned running(test::install_fake(exe, {"--sleep", "60000"}));
        ASSERT_TRUE(running.wait_image("HogwartsLegacy.exe"));
        auto r = queue("enroll");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "ArcaneMP หรือ Hogwarts Legacy เปิดอยู่แล้ว");
        EXPECT_EQ(mod_requests(), 0u);
        // A refusal for a running game sets canKill for the page.
        EXPECT_TRUE(fx.core->state.lock()->canKill);
    }

    // Started while the files download: the run stops before the install, the temporary
    // download is gone and the mods folder is as it was.
    std::unique_ptr<test::Spawned> started;
    // The game is spawned during the download and awaited there, so it is running before the sync
    // reaches its install.
    on_download([&] {
        started = std::make_unique<test::Spawned>(exe);
        started->wait_image("HogwartsLegacy.exe");
    });
    auto r = queue("enroll");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ปิดเกมก่อนติดตั้งม็อด");
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(mods_dir)) left.push_back(e.path().filename().string());
    // Only the player's file remains: no temporary download, and nothing moved to a backup.
    EXPECT_EQ(left, (std::vector<std::string>{"mine.txt"}));
    EXPECT_EQ(proven_actions(), (std::vector<std::string>{"diag|0.1.12|mod-sync|-|false"}));
}

// The simulator binary is started from the build directory on a port it chooses itself, with its
// data under this holder's own sandbox. Members are initialised in declaration order, so box
// already exists when the constructor body starts the simulator.
struct SimulatorHolder {
    SimulatorHolder() {
        auto s = test::SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator",
                                               {"--port", "0", "--dir", (box / "sim").string()});
        if (!s) throw std::runtime_error(s.error());
        simulator = std::move(s.value());
    }
    test::Sandbox box;
    std::unique_ptr<test::SimulatorProcess> simulator;
};

// The demo as the dev launcher meets it: the simulator program with its own mod catalog
// (a required mod and optional ones, an IoStore pair among them) and its queue.
struct DemoQueue : testing::Test, SimulatorHolder, SignedInPlayer {
    // The same base-order rule as QueueCommand: the simulator is running before its origin and CA
    // file are read.
    DemoQueue() : SignedInPlayer(simulator->origin(), simulator->ca_file()) {}
    void SetUp() override { sign_in(); }
};

TEST_F(DemoQueue, TheSimulatorsCatalogSyncsAndItsQueueEnrollsAndLeaves) {
    auto r = queue("enroll");
    ASSERT_TRUE(r) << r.error();
    const auto events = stages();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back(), R"({"stage":"ready","percent":100})");
    std::vector<std::string> installed;
    for (const auto& e : stdfs::directory_iterator(mods_dir)) installed.push_back(e.path().filename().string());
    // Directory iteration order is unspecified, so the names are sorted before they are compared.
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, (std::vector<std::string>{"Night_Sky.pak", "Robes_Gryffin.ucas", "Robes_Gryffin.utoc",
                                                   "Tolvane_Core.pak"}));
    {
        auto g = fx.core->state.lock();
        EXPECT_EQ(g->verifiedMods, 4u);
        EXPECT_EQ(g->state, "waiting");
        EXPECT_EQ(g->position, 1u);
    }
    ASSERT_TRUE(queue("leave"));
    EXPECT_EQ(fx.core->state.lock()->state, "idle");
}

}  // namespace
