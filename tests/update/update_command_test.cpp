/*
 * Exercises the check_update command through UpdateFixture, which reports either a command result
 * or the launcher's exit code. The tests follow the command's steps in order: the guard on
 * launcher state and running game, the settings, fetching latest.json, comparing versions,
 * checking the download URL's origin, verifying the signature and its trusted comment, re-running
 * the guard after the download, noting the hand-over in update-failed.txt, and starting the
 * installer. Server request and connection counts show which steps were reached. Listings of the
 * updates folder show that a refused download leaves no file behind. tidy_update_files is tested
 * for the start-up clean-up of that folder and of outdated notes.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "update/failed_update.h"
#include "update_fixture.h"

namespace tolvane::test {
namespace {

// A job that claims a running game; only its presence matters to the guard.
class RunningJob final : public platform::GameJob {
public:
    // Reports one live process and a still-active exit code, so a guard that consults the job sees
    // a game in progress.
    Result<std::uint32_t> active_process_count() override { return 1u; }
    Status terminate(std::uint32_t) override { return {}; }
    Result<std::uint32_t> exit_code() override { return platform::k_still_active; }
    std::uint32_t process_id() const override { return 1; }
};

TEST(CheckUpdateGuard, StatesThatRefuseMakeNoRequest) {
    UpdateFixture u;
    // Each of these states must refuse with the leave-queue text before any request, or even a
    // connection, reaches the server.
    for (const char* state : {"waiting", "ready", "connecting", "connected", "active", "authorizing"}) {
        u.set_state(state);
        EXPECT_EQ(u.run_error(), k_leave_queue) << state;
    }
    EXPECT_EQ(u.server->request_count(), 0u);
    EXPECT_EQ(u.server->accepted_connections(), 0u);
}

TEST(CheckUpdateGuard, IdleFullAndSignedOutReachTheServer) {
    UpdateFixture u;
    // Nothing published: the server answers 404, which is a failed check.
    for (const char* state : {"idle", "full", "signedout"}) {
        u.set_state(state);
        // These states pass the guard, so each one reaches the server and fails there on the
        // missing manifest.
        EXPECT_EQ(u.run_error(), k_check_failed) << state;
    }
    // One manifest request per state shows that every state really got past the guard.
    EXPECT_EQ(u.requests_for("/updates/launcher/latest.json"), 3u);
    // Nothing of the record changed.
    auto l = u.f->core->state.lock();
    EXPECT_EQ(l->state, "signedout");
    EXPECT_FALSE(l->error);
}

// Two sources must each refuse with the close-game text while no connection is made: a game
// process found by scanning the sandbox, and a game job held in the state.
TEST(CheckUpdateGuard, RunningGameRefusesBeforeAnyNetworkAccess) {
    UpdateFixture u;
    {
        Spawned game(install_fake(u.f->sandbox / "game/HogwartsLegacy.exe", {"--sleep", "60000"}));
        ASSERT_TRUE(game.wait_image("HogwartsLegacy.exe"));
        EXPECT_EQ(u.run_error(), k_close_game);
    }
    // With the spawned process gone, the held job alone must still trigger the refusal.
    u.f->core->state.lock()->game_job = std::make_unique<RunningJob>();
    EXPECT_EQ(u.run_error(), k_close_game);
    EXPECT_EQ(u.server->accepted_connections(), 0u);

    // A scan that fails refuses with its own text.
    u.f->core->state.lock()->game_job.reset();
    // Dropping the process table makes the scan fail. rfind at position 0 checks that the error
    // starts with the scan's own text, whatever detail follows.
    u.f->core->platform.processes.reset();
    EXPECT_EQ(u.run_error().rfind("ตรวจโปรเซสเกมไม่สำเร็จ", 0), 0u);
    EXPECT_EQ(u.server->accepted_connections(), 0u);
}

// Each case builds its own core. No origin, a plain http origin, and https origins with an empty
// or unusable updater key each fail before any check, each with its own text.
TEST(CheckUpdate, SettingsFailuresHaveTheirTexts) {
    struct Case {
        std::string origin, key, text;
    } cases[] = {
        {"", "", "Launcher ยังไม่ได้ตั้งค่าเซิร์ฟเวอร์"},
        {"http://127.0.0.1:1", "", "ค่าการเชื่อมต่อ HTTPS ของ Launcher ไม่ถูกต้อง"},
        {"https://127.0.0.1:1", "", "เริ่มตรวจอัปเดตไม่ได้"},
        {"https://127.0.0.1:1", "bm90IGEga2V5", "เริ่มตรวจอัปเดตไม่ได้"},
    };
    for (const auto& c : cases) {
        Settings s = test_settings();
        s.api_origin = c.origin;
        s.updater_public_key = c.key;
        CoreFixture f(s);
        // A process table rooted in the sandbox keeps the game scan from failing, so these
        // refusals come from the settings step.
        f.core->platform.processes =
            std::make_shared<ProcessesUnder>(platform::make_proc_process_table(), f.sandbox.root());
        EXPECT_EQ(f.dispatcher->invoke_sync("check_update").error(), c.text) << c.origin << " " << c.key;
    }
}

TEST(CheckUpdate, OnlyANewerVersionIsOffered) {
    UpdateFixture u;
    struct Case {
        const char* version;
        std::optional<bool> answer;  // nullopt: the check fails
    } cases[] = {{"0.1.12", false}, {"0.1.11", false}, {"0.0.99", false}, {"0.1.12-rc.9", false},
                 {"0.1.12+rebuild", false}, {"0.1.12.1", std::nullopt}, {"v0.1.13", std::nullopt}};
    // The running version here is 0.1.12. The same version, older ones, a pre-release of it and a
    // rebuild of it answer false, and unparseable versions fail the check.
    for (const auto& c : cases) {
        u.publish_manifest({{"version", c.version}, {"url", u.origin() + "/x.run"}, {"signature", "AA=="}});
        auto o = u.run();
        ASSERT_TRUE(o.result) << c.version;
        if (c.answer) {
            ASSERT_TRUE(*o.result) << c.version << ": " << o.result->error();
            EXPECT_EQ(o.result->value(), Json(*c.answer)) << c.version;
        } else {
            EXPECT_EQ(o.result->error(), k_check_failed) << c.version;
        }
    }
    // No case that answered false fetched the installer URL.
    EXPECT_EQ(u.requests_for("/x.run"), 0u);

    // Newer ones are fetched (and here fail their signature).
    for (const char* newer : {"0.1.13", "0.2.0", "0.1.13-rc.1"}) {
        u.publish_manifest({{"version", newer}, {"url", u.origin() + "/x.run"}, {"signature", "AA=="}});
        EXPECT_EQ(u.run_error(), k_download_failed) << newer;
    }
}

TEST(CheckUpdate, ManifestTooLargeOrBrokenFailsTheCheck) {
    UpdateFixture u;
    u.server->route("GET", "/updates/launcher/latest.json", [](const ReceivedRequest&) {
        ServerResponse r;
        // A 100 KiB notes member makes the body larger than the check accepts.
        r.body = R"({"version":"0.1.13","url":"x","signature":"S","notes":")" + std::string(100 * 1024, 'n') + "\"}";
        return r;
    });
    EXPECT_EQ(u.run_error(), k_check_failed);
    u.server->route("GET", "/updates/launcher/latest.json", [](const ReceivedRequest&) {
        ServerResponse r;
        // Redirects are not followed: the 302 counts as a failed check, and the Location path
        // never receives a request.
        r.status = 302;
        r.headers = {{"Location", "/elsewhere.json"}};
        return r;
    });
    EXPECT_EQ(u.run_error(), k_check_failed);
    EXPECT_EQ(u.requests_for("/elsewhere.json"), 0u);
}

TEST(CheckUpdate, DownloadOutsideTheServerIsRefusedBeforeAnyByte) {
    UpdateFixture u;
    const std::string port = std::to_string(u.server->port());
    // A port one above the server's, wrapping to 1 at 65535, gives an https origin that differs
    // from the server only in its port.
    const std::string other_port = std::to_string(u.server->port() == 65535 ? 1 : u.server->port() + 1);
    // A wrong port, plain http, a host name in place of the address, a relative path and a non-URL
    // are each refused as a foreign origin.
    for (const std::string& url : std::vector<std::string>{"https://127.0.0.1:" + other_port + "/updates/launcher/x.run", "http://127.0.0.1:" + port + "/updates/launcher/x.run",
          "https://localhost:" + port + "/updates/launcher/x.run", std::string("/updates/launcher/x.run"), std::string("not a url")}) {
        u.publish_manifest({{"version", "0.1.13"}, {"url", url}, {"signature", "AA=="}});
        EXPECT_EQ(u.run_error(), k_foreign_origin) << url;
    }
    EXPECT_EQ(u.requests_for("/updates/launcher/x.run"), 0u);
    // Five requests, all for the manifest, none for the installer, and the updates folder was
    // never created.
    EXPECT_EQ(u.server->request_count(), 5u);
    EXPECT_FALSE(fs::exists(u.updates_dir()));
}

TEST(CheckUpdate, OnlyAGoodSignatureForThisVersionIsAccepted) {
    UpdateFixture u;
    const MinisignKey other = MinisignKey::make(u.box / "other");
    const std::string installer = stand_in_installer(u.box / "never-run");
    std::string tampered = installer;
    // Flipping the lowest bit of the middle byte gives a body of the same length that must fail
    // verification.
    tampered[tampered.size() / 2] ^= 1;
    struct Case {
        const char* what;
        const MinisignKey* signer;
        std::string comment;
        bool legacy;
        std::optional<std::string> served;
    } cases[] = {
        {"another key", &other, comment_for("0.1.13"), false, std::nullopt},
        {"a tampered byte", &u.key, comment_for("0.1.13"), false, tampered},
        {"no version in the trusted comment", &u.key, "timestamp:1765700000\tfile:tolvane-launcher.run", false,
         std::nullopt},
        {"another version in the trusted comment", &u.key, comment_for("0.1.12"), false, std::nullopt},
        {"the other platform's file", &u.key,
         "timestamp:1765700000\tfile:tolvane-launcher-0.1.13-windows-x86_64.exe\tversion:0.1.13", false, std::nullopt},
        {"no file in the trusted comment", &u.key, "timestamp:1765700000\tversion:0.1.13", false, std::nullopt},
        {"a legacy signature", &u.key, comment_for("0.1.13"), true, std::nullopt},
        {"a truncated body", &u.key, comment_for("0.1.13"), false, installer.substr(0, installer.size() - 3)},
        {"a longer body", &u.key, comment_for("0.1.13"), false, installer + "\n"},
    };
    // Every case must end as a failed download that leaves the updates folder empty. The cases are
    // a wrong key, a changed, shortened or lengthened body, a legacy signature, and trusted
    // comments without this version, without a file name, or naming the other platform's file.
    for (const auto& c : cases) {
        u.publish_release("0.1.13", installer, *c.signer, c.comment, c.legacy, c.served);
        EXPECT_EQ(u.run_error(), k_download_failed) << c.what;
        EXPECT_EQ(listing(u.updates_dir()), std::vector<std::string>{}) << c.what;
    }
    // The never-run path is written only when the installer runs, so its absence shows nothing was
    // executed.
    EXPECT_FALSE(fs::exists(u.box / "never-run"));
}

TEST(CheckUpdate, BodyCutByTheServerLeavesNothing) {
    UpdateFixture u;
    // The extra 64 KiB makes the half that is sent a sizeable partial body.
    const std::string installer = stand_in_installer(u.box / "never-run") + std::string(64 * 1024, '#');
    u.publish_release("0.1.13", installer, u.key, comment_for("0.1.13"));
    u.server->route("GET", "/updates/launcher/tolvane-launcher.run", [installer](const ReceivedRequest&) {
        ServerResponse r;
        r.body = installer.substr(0, installer.size() / 2);
        r.declared_length = installer.size();  // announced whole, then the connection closes
        return r;
    });
    // A body shorter than its announced length fails the download and leaves no file behind.
    EXPECT_EQ(u.run_error(), k_download_failed);
    EXPECT_EQ(listing(u.updates_dir()), std::vector<std::string>{});
}

TEST(CheckUpdate, GoodReleaseIsHandedToItsInstallerAndTheLauncherExits) {
    UpdateFixture u;
    const fs::path marker = u.box / "installed";
    u.publish_release("0.1.13", stand_in_installer(marker), u.key, comment_for("0.1.13"));
    u.set_state("full");
    auto o = u.run();
    // A handed-over release yields no command result because the launcher exits instead. The
    // message prints whichever result did come back.
    ASSERT_FALSE(o.result) << (o.result->ok() ? o.result->value().dump() : o.result->error());
    EXPECT_EQ(o.exit_code, 0);
    // The installer runs apart from the launcher, so its marker is polled for rather than expected
    // at once.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    // The marker records how the installer was run, including its --passive argument.
    EXPECT_EQ(slurp(marker), "1:--passive\n");
    // Its own session: the session id (6th field of /proc/<pid>/stat) is its own pid.
    std::istringstream stat(slurp(marker.string() + ".stat"));
    std::string pid, comm, st, ppid, pgrp, session;
    // The fields are split on whitespace, which holds as long as the command name contains no
    // space.
    stat >> pid >> comm >> st >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid);
    // A process group id equal to the pid shows the installer also leads its own group, apart from
    // the launcher's.
    EXPECT_EQ(pgrp, pid);
    // The launcher lock was released by the exit path, and the record is untouched.
    auto l = u.f->core->state.lock();
    EXPECT_EQ(l->state, "full");
    EXPECT_FALSE(l->error);
}

TEST(CheckUpdate, GameStartedDuringTheDownloadStopsTheHandOver) {
    UpdateFixture u;
    const fs::path marker = u.box / "installed";
    const std::string installer = stand_in_installer(marker);
    u.publish_release("0.1.13", installer, u.key, comment_for("0.1.13"));
    std::unique_ptr<Spawned> game;
    const fs::path game_exe = install_fake(u.f->sandbox / "game/HogwartsLegacy.exe", {"--sleep", "60000"});
    // The handler starts the game while the download is being served, so the guard passes before
    // the request and must refuse after it.
    u.server->route("GET", "/updates/launcher/tolvane-launcher.run", [&](const ReceivedRequest&) {
        // The page may poll meanwhile: the Launcher lock is free during the download.
        EXPECT_TRUE(u.f->core->state.try_lock().has_value());
        game = std::make_unique<Spawned>(game_exe);
        EXPECT_TRUE(game->wait_image("HogwartsLegacy.exe"));
        ServerResponse r;
        r.body = installer;
        return r;
    });
    // The guard re-run after the download refuses with the close-game text, removes the fetched
    // file, and never runs the installer.
    EXPECT_EQ(u.run_error(), k_close_game);
    EXPECT_EQ(listing(u.updates_dir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(marker));

    // Queued during the download instead: the same refusal path, with the queue text.
    game.reset();
    u.server->route("GET", "/updates/launcher/tolvane-launcher.run", [&](const ReceivedRequest&) {
        u.set_state("waiting");
        ServerResponse r;
        r.body = installer;
        return r;
    });
    EXPECT_EQ(u.run_error(), k_leave_queue);
    EXPECT_EQ(listing(u.updates_dir()), std::vector<std::string>{});
    // Both attempts fetched the installer, which shows each refusal came after the download.
    EXPECT_EQ(u.requests_for("/updates/launcher/tolvane-launcher.run"), 2u);
}

TEST(CheckUpdate, TwoChecksNeverOverlap) {
    UpdateFixture u;
    std::mutex mutex;
    std::condition_variable arrived_cv;
    // arrived counts manifest requests, in_flight counts those inside the handler right now, and
    // most keeps the largest in_flight seen.
    int arrived = 0, in_flight = 0, most = 0;
    u.server->route("GET", "/updates/launcher/latest.json", [&](const ReceivedRequest&) {
        std::unique_lock l(mutex);
        ++arrived;
        most = std::max(most, ++in_flight);
        arrived_cv.notify_all();
        // The first check is held until the second one arrives: an unserialised second
        // check gets here while it waits, a serialised one cannot before the bound.
        arrived_cv.wait_for(l, std::chrono::seconds(3), [&] { return arrived >= 2; });
        --in_flight;
        ServerResponse r;
        r.body = R"({"version":"0.1.12","url":"x","signature":"S"})";
        return r;
    });
    std::promise<CommandResult> a, b;
    // Both invocations are queued before either result is awaited, so a dispatcher that ran them
    // at the same time would put both inside the handler at once.
    u.f->dispatcher->invoke("check_update", Json::object(), [&](CommandResult r) { a.set_value(std::move(r)); });
    u.f->dispatcher->invoke("check_update", Json::object(), [&](CommandResult r) { b.set_value(std::move(r)); });
    auto ra = a.get_future().get(), rb = b.get_future().get();
    // Waiting until the dispatcher is idle lets any work after the callbacks finish before the
    // counters are read.
    u.f->dispatcher->wait_idle();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra.value(), Json(false));
    EXPECT_EQ(rb.value(), Json(false));
    // most of 1 means the second request reached the server only after the first had left the
    // handler. The served version 0.1.12 makes both answers false.
    EXPECT_EQ(most, 1);
    EXPECT_EQ(u.requests_for("/updates/launcher/latest.json"), 2u);
}

// Only a newer release needs this platform's build: a manifest made for other platforms
// offers this one nothing, and is no failure.
TEST(CheckUpdate, OtherPlatformsMatterOnlyForANewerRelease) {
    UpdateFixture u;
    // A platforms object that lists only the Windows build.
    const Json elsewhere = {{"windows-x86_64", {{"url", u.origin() + "/x.exe"}, {"signature", "AA=="}}}};
    struct Case {
        Json manifest;
        std::optional<std::string> error;  // nullopt: answers false
    } cases[] = {
        {{{"version", "0.1.12"}, {"platforms", elsewhere}}, std::nullopt},
        {{{"version", "0.1.11"}, {"platforms", Json::object()}}, std::nullopt},
        {{{"version", "0.1.12"}, {"platforms", "not an object"}}, std::nullopt},
        {{{"version", "0.1.13"}, {"platforms", elsewhere}}, k_check_failed},
        {{{"version", "0.1.13"}}, k_check_failed},
    };
    // An older or equal version answers false whatever platforms holds, even a non-object. A newer
    // one needs an entry for this platform, or top-level url and signature, or else the check
    // fails.
    for (const auto& c : cases) {
        u.publish_manifest(c.manifest);
        auto o = u.run();
        ASSERT_TRUE(o.result) << c.manifest.dump();
        const Json answer = o.result->ok() ? o.result->value() : Json(o.result->error());
        EXPECT_EQ(answer, c.error ? Json(*c.error) : Json(false)) << c.manifest.dump();
    }
    // No case fetched the Windows installer.
    EXPECT_EQ(u.requests_for("/x.exe"), 0u);
}

// After the installer of a release failed here, the start-up check says why instead of
// handing over to it again; the player's press, or a newer release, goes ahead.
TEST(CheckUpdate, FailedInstallIsToldNotRepeatedUntilAskedOrNewer) {
    // A rebuild of 0.1.13 counts as the same release, because build metadata is ignored in
    // precedence. Only asked or a higher version hands over.
    struct Case {
        const char* what;
        const char* offered;
        Json args;
        bool hands_over;
    } cases[] = {
        {"the start-up check", "0.1.13", Json::object(), false},
        {"the start-up check, the same release rebuilt", "0.1.13+b2", Json::object(), false},
        {"the player asks", "0.1.13", {{"asked", true}}, true},
        {"a newer release", "0.1.14", Json::object(), true},
    };
    // Each case starts from a note saying release 0.1.13 failed while extracting, with tar's
    // message as its detail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture per case keeps one case's hand-over or note from affecting the next.
        UpdateFixture u;
        fs::create_directories(u.data_dir());
        spit(u.data_dir() / "update-failed.txt",
             "version=0.1.13\nreason=extract\ndetail=tar: ./tolvane-launcher: Cannot write: No space left on device\n");
        const fs::path marker = u.box / "installed";
        const std::string version = c.offered;
        u.publish_release(version, stand_in_installer(marker), u.key, comment_for(version));
        auto o = u.run(c.args);
        if (c.hands_over) {
            EXPECT_EQ(o.exit_code, 0);
            EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
            continue;
        }
        ASSERT_TRUE(o.result);
        // The error carries the noted version and, in parentheses, the noted detail word for word.
        EXPECT_EQ(o.result->error(),
                  "อัปเดต Launcher เป็นรุ่น 0.1.13 ไม่สำเร็จ: แตกไฟล์รุ่นใหม่ไม่สำเร็จ (tar: ./tolvane-launcher: Cannot "
                  "write: No space left on device) จึงยังใช้รุ่นเดิมอยู่ กด \"ตรวจอัปเดต\" เพื่อลองอีกครั้ง");
        // The failure is told, not repeated: the installer was not even fetched.
        EXPECT_EQ(u.requests_for("/updates/launcher/tolvane-launcher.run"), 0u);
        // The note stays until the player asks or a newer release comes.
        EXPECT_TRUE(fs::exists(u.data_dir() / "update-failed.txt"));
        auto l = u.f->core->state.lock();
        EXPECT_FALSE(l->error);
    }
}

// The launcher notes the release before it starts the installer: one that ends without
// installing and without a word of its own is not handed over to again by the next start's
// check, only by the player's press; a note that cannot be written stops the hand-over.
TEST(CheckUpdate, HandOverIsRecordedSoAFailedInstallDoesNotLoop) {
    UpdateFixture u;
    const fs::path marker = u.box / "installed";
    u.publish_release("0.1.13", stand_in_installer(marker), u.key, comment_for("0.1.13"));
    auto first = u.run();
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    // Before starting the installer, the launcher writes a note with reason handover and an empty
    // detail.
    EXPECT_EQ(slurp(u.data_dir() / "update-failed.txt"), "version=0.1.13\nreason=handover\ndetail=\n");

    // The installer did nothing; the old version is back and checks at start, twice.
    fs::remove(marker);
    // With that note still present, two more start-up checks each report the failed install
    // instead of downloading.
    for (int start = 0; start < 2; ++start) {
        auto again = u.run();
        ASSERT_TRUE(again.result);
        EXPECT_EQ(again.result->error(),
                  "อัปเดต Launcher เป็นรุ่น 0.1.13 ไม่สำเร็จ: ตัวติดตั้งทำงานไม่สำเร็จ จึงยังใช้รุ่นเดิมอยู่ กด "
                  "\"ตรวจอัปเดต\" เพื่อลองอีกครั้ง");
    }
    // Only the first run fetched the installer.
    EXPECT_EQ(u.requests_for("/updates/launcher/tolvane-launcher.run"), 1u);
    EXPECT_FALSE(fs::exists(marker));

    // asked set to true hands over despite the note.
    auto asked = u.run({{"asked", true}});
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));

    // Nowhere to write the note: no installer starts.
    fs::remove(marker);
    fs::remove(u.data_dir() / "update-failed.txt");
    // A non-empty directory in the note's place makes writing the note fail.
    fs::create_directories(u.data_dir() / "update-failed.txt" / "in-the-way");
    auto blocked = u.run({{"asked", true}});
    ASSERT_TRUE(blocked.result);
    // When the note cannot be written, the command refuses with the install-failed text and the
    // installer never starts.
    EXPECT_EQ(blocked.result->error(), k_install_failed);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(CheckUpdate, AskedMustBeTrueOrFalse) {
    UpdateFixture u;
    // Only JSON booleans are accepted. A string, a number and null are each refused before any
    // request is made.
    for (const Json& asked : {Json("yes"), Json(1), Json(nullptr)}) {
        auto r = u.f->dispatcher->invoke_sync("check_update", {{"asked", asked}});
        ASSERT_FALSE(r) << asked.dump();
        EXPECT_EQ(r.error(), "คำสั่ง check_update ต้องมีค่า \"asked\" เป็น true หรือ false");
    }
    EXPECT_EQ(u.server->request_count(), 0u);
}

// At start the download folder is emptied of what earlier runs left, and a note is kept
// only while it speaks of a release newer than this one.
TEST(UpdateFiles, StartClearsLeftoversAndOutdatedNotes) {
    struct Case {
        const char* note;
        bool kept;
    } cases[] = {
        {"version=0.1.13\nreason=start\ndetail=exit status 1\n", true},
        {"version=0.1.12\nreason=start\ndetail=exit status 1\n", false},
        {"version=0.1.11\nreason=start\ndetail=\n", false},
        {"version=0.1.13\nreason=start\n", false},
        {"not a note", false},
    };
    // A note is kept only when it names a version newer than the running 0.1.12 and has all three
    // fields. A note missing detail, or text that is not a note, is removed.
    const SemVer current = parse_semver("0.1.12").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        Sandbox box;
        const fs::path data = box / "data";
        // A download cut short, an installer that has done its work, and whatever else.
        box.write("data/updates/installer-0123.run", std::string(1000, 'x'));
        box.write("data/updates/installer-4567.run", "#!/bin/sh\n");
        box.write("data/updates/stray/inside", "x");
        box.write("data/update-failed.txt", c.note);
        box.write("data/game-folder-kept.txt", "x");
        // The updates folder must be emptied, subfolders included, while other files in the data
        // folder stay.
        tidy_update_files(data, current);
        EXPECT_EQ(listing(data / "updates"), std::vector<std::string>{});
        EXPECT_EQ(fs::exists(data / "update-failed.txt"), c.kept);
        EXPECT_TRUE(fs::exists(data / "game-folder-kept.txt"));
    }
    {
        SCOPED_TRACE("a link in the download folder's place is not followed");
        Sandbox box;
        box.write("elsewhere/precious", "x");
        fs::create_directories(box / "data");
        // The updates path is a symlink to another folder, and tidying must not delete anything
        // through it.
        fs::create_directory_symlink(box / "elsewhere", box / "data" / "updates");
        tidy_update_files(box / "data", current);
        EXPECT_TRUE(fs::exists(box / "elsewhere" / "precious"));
    }
}

}  // namespace
}  // namespace tolvane::test
