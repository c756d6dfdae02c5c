/*
 * Tests how running game processes are found and ended, and how the launcher state follows them.
 * scan_game_processes is checked over a hand-built /proc tree, over a process table that fails,
 * and over real fake programs. refresh_game_state is checked for the Launcher fields it updates
 * once the launched job exits, including the early-exit message. The kill_game command and
 * reset_signed_out are checked for which processes they end and which state they clear. Fake
 * programs from install_fake follow a plan of arguments such as --sleep, --exit, --crash and
 * --child, and Spawned together with wait_image waits until they are visible.
 */
#include <grp.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "community_server/community_server.h"
#include "core/launcher.h"
#include "game/game_fixture.h"
#include "game/game_process.h"
#include "game/game_folder.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/key_storage.h"
#include "platform/os_error.h"
#include "server/api_client.h"
#include "server/device_key.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// Expected texts are compared exactly; k_event_viewer is a suffix that gets appended to other
// messages.
constexpr const char* k_task_manager = "ยังมีโปรเซสเกมเปิดอยู่ ตรวจตำแหน่งโฟลเดอร์เกม หรือปิดจาก Task Manager";
constexpr const char* k_event_viewer = " ตรวจ Event Viewer → Windows Logs → Application ในเวลาที่เกมปิด";

// The scan's order is not part of its contract, so results are sorted before they are compared.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- scan over a prepared /proc ----

struct FakeProc {
    std::uint32_t pid;
    const char* image;
    std::uint32_t uid;
    // This is written to the sessionid file; together with uid it decides whether a process counts
    // as the user's own.
    std::uint32_t session;
    bool zombie = false;
};

// The test's own pid is added with uid 1000 and session 7, which marks those as "own". Of the
// others, only 200 to 203 pass: their names match regardless of case, they are in the same user
// and session, and they are not zombies.
TEST(ScanGameProcesses, SameUserAndLoginSessionOnlyNamesIgnoringCase) {
    Sandbox box;
    const auto root = box / "proc";
    const std::uint32_t me = std::uint32_t(::getpid());
    auto add = [&](const FakeProc& p) {
        const auto dir = root / std::to_string(p.pid);
        fs::create_directories(dir);
        // Linux status files list four uids (real, effective, saved and filesystem); all four are
        // set to the same value.
        std::ofstream(dir / "status") << "Name:\tx\nState:\t" << (p.zombie ? "Z (zombie)" : "S (sleeping)")
                                      << "\nPPid:\t1\nUid:\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\n";
        std::ofstream(dir / "sessionid") << p.session;
        // The exe link points at a path that does not exist. Only the file name at the end of the
        // link is used for matching.
        fs::create_symlink(fs::path("/opt/game") / p.image, dir / "exe");
    };
    add({me, "tolvane-launcher", 1000, 7});
    const FakeProc others[] = {
        {200, "HogwartsLegacy.exe", 1000, 7},
        {201, "hogwartslegacy.EXE", 1000, 7},
        {202, "Phoenix-Win64-Shipping.exe", 1000, 7},
        {203, "ARCANEMPLAUNCHER.exe", 1000, 7},
        {204, "HogwartsLegacy.exe", 1000, 8},         // another login session
        {205, "HogwartsLegacy.exe", 1001, 7},         // another user
        {206, "HogwartsLegacy.exe.bak", 1000, 7},
        {207, "HogwartsLegacy.exe", 1000, 7, true},   // ended, not yet collected
        {208, "steam.exe", 1000, 7},
    };
    for (const auto& p : others) add(p);
    platform::Platform platform;
    platform.processes = platform::make_proc_process_table(root);
    auto pids = scan_game_processes(platform);
    ASSERT_TRUE(pids) << pids.error();
    EXPECT_EQ(sorted(*pids), (std::vector<std::uint32_t>{200, 201, 202, 203}));
}

// A process table the system will not read: the scan must fail, never read as "no game
// running", or mods would be changed under a running game.
class UnreadableTable final : public platform::ProcessTable {
public:
    explicit UnreadableTable(bool own_session_unknown) : m_own_session_unknown(own_session_unknown) {}
    // Listing fails with EACCES, while self() decides whether the session lookup fails first.
    Result<std::vector<platform::ProcessInfo>> list() const override {
        return fail_os(platform::system_error_text(EACCES), EACCES);
    }
    std::optional<platform::ProcessInfo> find(std::uint32_t) const override { return std::nullopt; }
    Result<platform::ProcessInfo> self() const override {
        if (m_own_session_unknown) return fail_os(platform::system_error_text(EPERM), EPERM);
        return platform::ProcessInfo{};
    }

private:
    bool m_own_session_unknown;
};

// The own-session lookup comes before the listing, so with self() failing the session text with
// the EPERM suffix is reported. Otherwise the listing's EACCES text is reported.
// kill_game_processes must fail with the same text, never report success.
TEST(ScanGameProcesses, AnUnreadableTableFailsTheScanAndTheKill) {
    const struct {
        bool own_session_unknown;
        std::string expected;
    } cases[] = {
        {true, "ตรวจเซสชัน Windows ไม่สำเร็จ" + platform::os_error_suffix(EPERM)},
        {false, "ตรวจโปรเซสเกมไม่สำเร็จ" + platform::os_error_suffix(EACCES)},
    };
    for (const auto& c : cases) {
        platform::Platform platform;
        platform.processes = std::make_shared<UnreadableTable>(c.own_session_unknown);
        auto pids = scan_game_processes(platform);
        ASSERT_FALSE(pids);
        EXPECT_EQ(pids.error(), c.expected);
        auto killed = kill_game_processes(platform, std::nullopt);
        ASSERT_FALSE(killed);
        EXPECT_EQ(killed.error(), c.expected);
    }
}

TEST(ScanGameProcesses, SeesRealProgramsByImageName) {
    Sandbox box;
    platform::Platform platform;
    platform.processes = std::make_shared<ProcessesUnder>(platform::make_proc_process_table(), box.root());
    Spawned game(install_fake(box / "a/HOGWARTSLEGACY.EXE", {"--sleep", "60000"}));
    Spawned steam(install_fake(box / "b/steam.exe", {"--sleep", "60000"}));
    // Both fakes must appear in the table before the scan. The upper-case game name matches, while
    // steam.exe does not.
    ASSERT_TRUE(game.wait_image("HOGWARTSLEGACY.EXE") && steam.wait_image("steam.exe"));
    auto pids = scan_game_processes(platform);
    ASSERT_TRUE(pids) << pids.error();
    EXPECT_EQ(*pids, (std::vector<std::uint32_t>{std::uint32_t(game.pid())}));
}

TEST(ScanGameProcesses, AnotherUsersGameIsNeitherSeenNorKilled) {
    // Starting a program as another user needs root, so without root the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    Sandbox box;
    // The sandbox root is opened for reading and entering so that the unprivileged user can run
    // the fake game from it.
    fs::permissions(box.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const auto game = make_game_folder(box / "game");
    const auto exe = install_fake(game / "HogwartsLegacy.exe", {"--sleep", "60000"});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child drops its supplementary groups, then its group and its user, to 65534, in that
        // order, because after setuid it could no longer change its group. It exits with 126 if
        // dropping fails and 127 if exec fails.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Spawned other(pid);
    ASSERT_TRUE(other.wait_image("HogwartsLegacy.exe"));

    platform::Platform platform;
    platform.processes = std::make_shared<ProcessesUnder>(platform::make_proc_process_table(), box.root());
    EXPECT_TRUE(scan_game_processes(platform)->empty());
    // The kill succeeds, yet the other user's process must survive, because it was never part of
    // the scan.
    EXPECT_TRUE(kill_game_processes(platform, platform::canonical_path(game)));
    EXPECT_TRUE(process_alive(pid));
}

// ---- refresh_game_state and the exit message ----

// ArcaneMP registered for the scheme, with the fake program standing in for it.
struct ArcaneMpWorld {
    GameCore f;
    fs::path exe = f.sandbox / "ArcaneMP/ArcaneMPLauncher.exe";

    // The default plan keeps the fake launcher alive for a minute. The scheme key gets the same
    // quoted command form that the launcher search reads.
    explicit ArcaneMpWorld(const std::vector<std::string>& plan = {"--sleep", "60000"}) {
        install_fake(exe, plan);
        set_string(*f.registry, platform::Hive::current_user, k_scheme_key_user, "", "\"" + exe.string() + "\" \"%1\"");
    }
    std::unique_ptr<platform::GameJob> launch() {
        // Starts the executable as a job with a quoted command line and a scheme argument, in the
        // executable's own folder. On failure the EXPECT records the error and nullptr is
        // returned.
        auto s = f.core->platform.jobs->start(exe, "\"" + exe.string() + "\" \"arcanemp://x\"", exe.parent_path());
        EXPECT_TRUE(s);
        return s ? s.take() : nullptr;
    }
    const platform::Platform& platform() const { return f.core->platform; }
};

struct ExitMessageCase {
    const char* name;
    std::vector<std::string> plan;
    bool log_file;
    const char* suffix;  // "{log}" is replaced with the log file's path
};

class EarlyExitMessage : public ::testing::TestWithParam<ExitMessageCase> {};

TEST_P(EarlyExitMessage, IsLeftInLaunchError) {
    const auto& c = GetParam();
    ArcaneMpWorld w(c.plan);
    const auto log = w.exe.parent_path() / "logs/ArcaneMP.log";
    // Without a log file, a folder is made at the log's path, so the message must check for a
    // regular file and not mere existence.
    if (c.log_file) w.f.sandbox.write("ArcaneMP/logs/ArcaneMP.log", "x");
    else fs::create_directories(log);  // a folder of that name is no log file
    Launcher l;
    l.session = ServerSession{};
    l.session->game_started = w.f.core->now();
    l.game_job = w.launch();
    ASSERT_TRUE(l.game_job);
    l.canKill = true;
    // The job must have exited (its exit code is no longer 259) before refresh_game_state runs, so
    // the early-exit path is taken.
    ASSERT_TRUE(eventually([&] { return *l.game_job->exit_code() != 259u; }));

    // After the refresh the state must show nothing running: canKill and game_job are cleared, and
    // launchError holds the built message.
    auto running = refresh_game_state(w.platform(), l);
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(*running);
    EXPECT_FALSE(l.canKill);
    EXPECT_FALSE(l.game_job);
    std::string expected = std::string("ArcaneMP ปิดก่อนเชื่อมต่อ") + c.suffix;
    if (auto at = expected.find("{log}"); at != std::string::npos) expected.replace(at, 5, log.string());
    EXPECT_EQ(l.launchError, expected);
}

// A crash or a nonzero code adds the code as eight hex digits. A clean exit adds no code. The hint
// names the log path when the log file exists, and otherwise the Event Viewer text.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyExitMessage,
    ::testing::Values(ExitMessageCase{"CrashNoLog", {"--crash"}, false,
                                      " (ArcaneMP 0xC0000005) ตรวจ Event Viewer → Windows Logs → Application ในเวลาที่เกมปิด"},
                      ExitMessageCase{"CleanExitWithLog", {"--exit", "0"}, true, " ตรวจ {log}"},
                      ExitMessageCase{"CodeOneWithLog", {"--exit", "1"}, true, " (ArcaneMP 0x00000001) ตรวจ {log}"},
                      ExitMessageCase{"CodeOneNoLog", {"--exit", "1"}, false,
                                      " (ArcaneMP 0x00000001) ตรวจ Event Viewer → Windows Logs → Application ในเวลาที่เกมปิด"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefreshGameState, NoMessageAfterConnectingOrWithoutAStartedGame) {
    // Variant 0 is already connected, variant 1 has no session, and variant 2 has a session
    // without game_started. None of them may replace the earlier launchError, but the exited job
    // is still cleared.
    for (int variant = 0; variant < 3; ++variant) {
        ArcaneMpWorld w({"--exit", "1"});
        Launcher l;
        l.launchError = "earlier";
        if (variant != 1) l.session = ServerSession{};
        if (variant == 0) l.session->game_started = w.f.core->now(), l.connected = true;
        l.game_job = w.launch();
        ASSERT_TRUE(l.game_job);
        ASSERT_TRUE(eventually([&] { return *l.game_job->exit_code() != 259u; }));
        ASSERT_FALSE(*refresh_game_state(w.platform(), l));
        EXPECT_FALSE(l.game_job) << variant;
        EXPECT_EQ(l.launchError, "earlier") << variant;
    }
}

TEST(RefreshGameState, RunningInsideOrOutsideTheJob) {
    ArcaneMpWorld w({"--exit", "0"});
    Launcher l;
    l.session = ServerSession{};
    l.session->game_started = w.f.core->now();
    l.game_job = w.launch();
    ASSERT_TRUE(l.game_job);
    // The job is waited on until it holds no live processes, so only the outside game can make the
    // state read as running.
    ASSERT_TRUE(eventually([&] { return *l.game_job->active_process_count() == 0u; }));

    // The game itself was started outside the job.
    Spawned game(install_fake(w.f.sandbox / "game/HogwartsLegacy.exe", {"--sleep", "60000"}));
    ASSERT_TRUE(game.wait_image("HogwartsLegacy.exe"));
    // A game-named process outside the job still counts as running, and the job is kept.
    EXPECT_TRUE(*refresh_game_state(w.platform(), l));
    EXPECT_TRUE(l.canKill);
    EXPECT_TRUE(l.game_job);
    EXPECT_FALSE(l.launchError);

    // A job with a live process counts even when no game-named process is visible.
    install_fake(w.exe, {"--sleep", "60000"});
    l.game_job = w.launch();
    l.canKill = false;
    EXPECT_TRUE(*refresh_game_state(w.platform(), l));
    EXPECT_TRUE(l.canKill);
}

// ---- kill ----

struct KillWorld : ArcaneMpWorld {
    KillWorld() : ArcaneMpWorld({"--sleep", "60000"}) {}
    // Returns "ok" on success, after checking that the command answered null, and otherwise
    // returns the error text.
    std::string kill() {
        auto r = f.dispatcher->invoke_sync("kill_game");
        if (r) {
            EXPECT_EQ(*r, Json(nullptr));
            return "ok";
        }
        return r.error();
    }
};

TEST(KillGame, EndsOnlyTheKnownCopiesAndSaysWhenOthersRemain) {
    KillWorld w;
    auto& f = w.f;
    const auto game = make_game_folder(f.sandbox / "Games/Hogwarts Legacy");
    fs::create_directory_symlink(game, f.sandbox / "GameLink");
    // The folder is saved through a link, so the kill must compare resolved executable paths.
    ASSERT_TRUE(save_game_folder(*f.core->platform.config_dir, f.sandbox / "GameLink"));
    Spawned top(install_fake(game / "HogwartsLegacy.exe", {"--sleep", "60000"}));
    Spawned shipping(install_fake(game / "Phoenix/Binaries/Win64/Phoenix-Win64-Shipping.exe", {"--sleep", "60000"}));
    Spawned elsewhere(install_fake(f.sandbox / "Elsewhere/HogwartsLegacy.exe", {"--sleep", "60000"}));
    // Named like the game in the game folder, but a link to another program: not ours to end.
    Spawned other_launcher(install_fake(f.sandbox / "Other/ArcaneMPLauncher.exe", {"--sleep", "60000"}));
    // This link sits in the game folder and has a game name, but the running process's executable
    // is the Other path, so it must survive.
    fs::create_symlink(f.sandbox / "Other/ArcaneMPLauncher.exe", game / "Phoenix/Binaries/Win64/HogwartsLegacy.exe");
    ASSERT_TRUE(top.wait_image("HogwartsLegacy.exe") && shipping.wait_image("Phoenix-Win64-Shipping.exe") &&
                elsewhere.wait_image("HogwartsLegacy.exe") && other_launcher.wait_image("ArcaneMPLauncher.exe"));
    {
        auto l = f.core->state.lock();
        l->launchError = "old";
    }

    // Only the two copies inside the game folder end. The copy elsewhere is left running, so the
    // command reports k_task_manager. canKill stays true, and launchError is cleared.
    EXPECT_EQ(w.kill(), k_task_manager);
    EXPECT_FALSE(process_alive(top.pid()));
    EXPECT_FALSE(process_alive(shipping.pid()));
    EXPECT_TRUE(process_alive(elsewhere.pid()));
    EXPECT_TRUE(process_alive(other_launcher.pid()));
    {
        auto l = f.core->state.lock();
        EXPECT_TRUE(l->canKill);
        EXPECT_FALSE(l->launchError);
    }

    ::kill(elsewhere.pid(), SIGKILL);
    ::kill(other_launcher.pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_alive(elsewhere.pid()) && !process_alive(other_launcher.pid()); }));
    // Once the remaining processes are gone, the same command succeeds and clears canKill.
    EXPECT_EQ(w.kill(), "ok");
    EXPECT_FALSE(f.core->state.lock()->canKill);
}

TEST(KillGame, WithoutSavedFolderEndsTheJobAndTheRegisteredLauncher) {
    KillWorld w;
    auto& f = w.f;
    // A session bound to a device key at a server that checks the proof of what it is sent.
    auto server = test::CommunityServer::start();
    ASSERT_TRUE(server) << server.error();
    f.core->platform.keys = platform::make_host_key_storage(*f.core->platform.local_data_dir);
    auto key = open_device_key(f.core->platform, f.core->settings);
    ASSERT_TRUE(key) << key.error();
    HttpClientOptions options;
    options.extra_ca_file = (*server)->ca_file();
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client) << client.error();
    auto origin = parse_api_origin((*server)->origin());
    ASSERT_TRUE(origin) << origin.error();
    auto started = call_launcher_api(**client, *origin, "start",
                                     Json{{"publicKey", *export_public_key(*key)},
                                          {"discordId", "123456789012345678"},
                                          {"steamId", "76561197960265729"}});
    ASSERT_TRUE(started) << started.error().message;
    const std::string token = started.value()["session"].get<std::string>();
    // A second ArcaneMP instance started by the player, outside the job.
    Spawned outside(w.exe);
    ASSERT_TRUE(outside.wait_image("ArcaneMPLauncher.exe"));
    const auto child_pid = f.sandbox / "child.pid";
    install_fake(f.sandbox / "game/HogwartsLegacy.exe", {"--pid-file", child_pid.string(), "--sleep", "60000"});
    // The job's launcher starts the fake game as a detached child and writes its pid to child.pid,
    // so the kill must reach beyond the job's own process.
    install_fake(f.sandbox / "Launched/ArcaneMPLauncher.exe",
                 {"--detached-child", (f.sandbox / "game/HogwartsLegacy.exe").string(), "--sleep", "60000"});
    auto s = f.core->platform.jobs->start(f.sandbox / "Launched/ArcaneMPLauncher.exe", "\"x\" \"y\"", f.sandbox / "Launched");
    ASSERT_TRUE(s);
    const Instant launched = f.core->now();
    {
        auto l = f.core->state.lock();
        l->game_job = s.take();
        l->canKill = true;
        l->launchError = "old";
        l->client = *client;
        l->session = ServerSession{};
        l->session->origin = *origin;
        l->session->token = token;
        l->session->key = std::make_shared<DeviceKey>(std::move(key).value());
        l->session->game_started = launched;
        l->session->join_armed = true;
    }
    const pid_t child = read_pid_file(child_pid);
    ASSERT_TRUE(child);
    // Advancing the clock by 5 s makes the expected status_due, launched + 5s, equal to the moment
    // of the kill.
    f.clock->advance(5s);

    EXPECT_EQ(w.kill(), "ok");
    EXPECT_FALSE(process_alive(outside.pid()));
    EXPECT_FALSE(process_alive(child));
    auto l = f.core->state.lock();
    EXPECT_FALSE(l->game_job);
    EXPECT_FALSE(l->canKill);
    EXPECT_FALSE(l->launchError);
    ASSERT_TRUE(l->session);
    EXPECT_FALSE(l->session->game_started);
    EXPECT_FALSE(l->session->join_armed);
    EXPECT_EQ(l->session->status_due, launched + 5s);
    // The slot went back: the server took a proven "leave" for this session.
    std::vector<std::string> proven;
    // Only this session's proofs are kept. An unverified one is tagged so that it fails the
    // comparison.
    for (const auto& p : (*server)->proofs())
        if (p.session == token) proven.push_back(p.verified ? p.action : "UNVERIFIED " + p.action);
    EXPECT_EQ(proven, std::vector<std::string>{"leave"});
}

// With nothing running, the kill succeeds and clears canKill, and leaves launchError alone.
TEST(KillGame, NothingRunningIsSuccessAndChangesNothingElse) {
    KillWorld w;
    {
        auto l = w.f.core->state.lock();
        l->canKill = true;
        l->launchError = "kept";
    }
    EXPECT_EQ(w.kill(), "ok");
    auto l = w.f.core->state.lock();
    EXPECT_FALSE(l->canKill);
    EXPECT_EQ(l->launchError, "kept");
}

// The job's launcher starts the fake game as an ordinary child that stays in the job.
// reset_signed_out must end both and drop game_job.
TEST(ResetSignedOut, EndsEverythingInTheJob) {
    ArcaneMpWorld w;
    const auto child_pid = w.f.sandbox / "child.pid";
    install_fake(w.f.sandbox / "game/HogwartsLegacy.exe", {"--pid-file", child_pid.string(), "--sleep", "60000"});
    install_fake(w.exe, {"--child", (w.f.sandbox / "game/HogwartsLegacy.exe").string(), "--sleep", "60000"});
    Launcher l;
    l.game_job = w.launch();
    ASSERT_TRUE(l.game_job);
    const pid_t started = pid_t(l.game_job->process_id()), child = read_pid_file(child_pid);
    ASSERT_TRUE(child);
    reset_signed_out(l, std::nullopt, w.f.core->now());
    EXPECT_FALSE(l.game_job);
    EXPECT_FALSE(process_alive(started));
    EXPECT_FALSE(process_alive(child));
}

}  // namespace
