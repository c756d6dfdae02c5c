/*
 * Drives sync_mods end to end against the loopback ModServer and a sandboxed game folder. It
 * checks the order of progress events and that only missing or stale files are downloaded. Failed
 * downloads, a running game, a bad manifest and a blocked folder must each leave the mods folder
 * as it was. It also checks that writes stay within the declared size and when the digest cache is
 * trusted. SyncFixture wires the environment so the game folders and the running state come from
 * fixture fields, and filesystem hooks watch files as the sync writes them.
 */
#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "fixtures/test_shell.h"
#include "platform/files.h"
#include "mods/mod_server.h"
#include "mods/digest_fixture.h"
#include "mods/sync.h"
#include "platform/fs.h"

using namespace tolvane;
using namespace tolvane::mods;
namespace fs = tolvane::platform::files;
namespace stdfs = std::filesystem;
using test::ReceivedRequest;
using test::ServerResponse;

namespace {

using test::listing;

// The content is fixed for a given size and seed; different seeds give different bytes, so two
// files never match by chance.
std::string big_content(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

struct SyncFixture : testing::Test {
    SyncFixture() : game(box / "world") {
        // The config path is ignored; the sync always gets the sandbox layout's game and mods
        // folders.
        env.load_game_folder = [this](const stdfs::path&) -> Result<GameFolders> {
            return GameFolders{game.game, game.mods};
        };
        // The flag is read when the sync asks, so a test only needs to set game_running before
        // calling run.
        env.game_running = [this]() -> Result<bool> { return game_running; };
    }

    Result<InstallOutcome> run() {
        // Opt-outs are read from box/config, and the digest cache is kept under game.local_data.
        return sync_mods(shell, mods.origin(), *mods.client, box / "config", game.local_data, env);
    }

    // Turns each taken event into "stage" or "stage:percent" and requires every event to be named
    // tolvane-mod-progress.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell.take_events()) {
            EXPECT_EQ(name, "tolvane-mod-progress");
            out.push_back(payload["stage"].get<std::string>() +
                          (payload["percent"].is_null() ? "" : ":" + std::to_string(payload["percent"].get<int>())));
        }
        return out;
    }

    test::Sandbox box;
    test::GameLayout game;
    test::ModServer mods;
    test::TestShell shell;
    SyncEnvironment env;
    bool game_running = false;
};

TEST_F(SyncFixture, MissingModsFolderDownloadsEverythingWithProgress) {
    mods.publish("Big.pak", big_content(300'000, 1));
    mods.publish("Cos.utoc", "toc");
    mods.publish("Cos.ucas", "cas");
    // Many small chunks: the percentage events still come at most once per whole percent.
    mods.misbehave["Big.pak"] = [](const std::string& body) {
        auto pos = std::make_shared<std::size_t>(0);
        ServerResponse r;
        r.next_chunk = [body, pos]() -> std::optional<std::string> {
            if (*pos >= body.size()) return std::nullopt;
            auto chunk = body.substr(*pos, 1000);
            *pos += chunk.size();
            return chunk;
        };
        return r;
    };
    ASSERT_FALSE(stdfs::exists(game.mods));

    auto out = run();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->selected_count, 3u);
    // Nothing stood in the missing folder, so no backup folder is made.
    EXPECT_FALSE(out->backup_folder);
    EXPECT_EQ(listing(game.mods), (std::vector<std::string>{"Big.pak", "Cos.ucas", "Cos.utoc"}));
    EXPECT_EQ(test::read_bytes(game.mods / "Big.pak"), big_content(300'000, 1));

    auto s = stages();
    // The minimum is checking, downloading:0, at least one later download percent, installing and
    // ready:100.
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(s.front(), "checking");
    EXPECT_EQ(s[1], "downloading:0");
    EXPECT_EQ(s[s.size() - 2], "installing");
    EXPECT_EQ(s.back(), "ready:100");
    int last = 0, downloading = 0;
    // Every event between the first and the last two must be a download percent, rising strictly
    // after downloading:0 and ending at 100. That allows at most 101 events for 0 to 100, and more
    // than 50 shows the steps are not coarse.
    for (std::size_t i = 1; i + 2 < s.size(); ++i) {
        ASSERT_EQ(s[i].rfind("downloading:", 0), 0u) << s[i];
        int p = std::stoi(s[i].substr(12));
        if (i > 1) EXPECT_GT(p, last);
        last = p;
        ++downloading;
    }
    EXPECT_EQ(last, 100);
    EXPECT_LE(downloading, 101);
    EXPECT_GT(downloading, 50);

    // The manifest is fetched without any token or signature.
    for (const auto& r : mods.server->requests()) {
        EXPECT_FALSE(r.header("authorization")) << r.target;
        EXPECT_FALSE(r.header("cookie")) << r.target;
    }
}

TEST_F(SyncFixture, EverythingVerifiedSendsNoDownloadStage) {
    mods.publish("moda.pak", "AAAA");
    mods.publish("Opt.pak", "OOOO", true);
    test::write_bytes(game.mods / "MODA.PAK", "AAAA");
    test::write_bytes(game.mods / "Opt.pak", "OOOO");
    ASSERT_TRUE(write_opt_outs(box / "config", {"Opt"}));

    auto out = run();
    ASSERT_TRUE(out) << out.error();
    // Only moda.pak counts, because Opt is opted out in the config.
    EXPECT_EQ(out->selected_count, 1u);
    // Nothing needs fetching, so no downloading stage is sent and the server gets no file request.
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "installing", "ready:100"}));
    EXPECT_EQ(mods.file_requests(), 0u);
    // The opted-out file is stale and removed without a backup.
    EXPECT_EQ(listing(game.mods), (std::vector<std::string>{"MODA.PAK"}));
    EXPECT_FALSE(stdfs::exists(game.backup_root));
}

TEST_F(SyncFixture, StaleFileIsDownloadedAgain) {
    mods.publish("a.pak", "right bytes");
    test::write_bytes(game.mods / "a.pak", "wrong bytes");
    auto out = run();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(test::read_bytes(game.mods / "a.pak"), "right bytes");
    // Only the stale file is fetched again, once.
    EXPECT_EQ(mods.file_requests(), 1u);
}

// label names the case, respond builds b.pak's response from its true bytes, expected is the error
// text, and temp_created says whether b.pak's temporary file should appear.
struct BadDownload {
    const char* label;
    std::function<ServerResponse(const std::string&)> respond;
    std::string expected;
    bool temp_created;
};

class BadDownloads : public SyncFixture, public testing::WithParamInterface<BadDownload> {};

TEST_P(BadDownloads, FailWithTheirTextAndLeaveNothingBehind) {
    mods.publish("a.pak", "fine");
    mods.publish("b.pak", "0123456789");
    mods.misbehave["b.pak"] = GetParam().respond;
    test::write_bytes(game.mods / "mine.txt", "player file");
    bool created = false;
    std::uint64_t largest = 0;
    // Only b.pak's temporary download, whose name starts with ".b.pak-", is watched; the hook
    // records its creation and its size after every write.
    fs::set_after_operation_hook([&](fs::Op op, const stdfs::path& p) {
        if (p.filename().string().rfind(".b.pak-", 0) != 0) return;
        if (op == fs::Op::create_file) created = true;
        if (op == fs::Op::write) largest = std::max<std::uint64_t>(largest, stdfs::file_size(p));
    });
    auto out = run();
    fs::set_after_operation_hook(nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), GetParam().expected);
    // A 404 or 302 status fails before a temporary file exists; the byte checks fail after one was
    // created.
    EXPECT_EQ(created, GetParam().temp_created);
    EXPECT_LE(largest, 10u);  // never more than declared on disk
    // The earlier download's temporary file went with the failed run; nothing else changed.
    EXPECT_EQ(listing(game.mods), (std::vector<std::string>{"mine.txt"}));
}

// Sends the full 10-byte body, so the status code is the only thing wrong.
ServerResponse with_status(int code) {
    ServerResponse r;
    r.status = code;
    r.body = "0123456789";
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDownloads,
    testing::Values(
        BadDownload{"not-found", [](const std::string&) { return with_status(404); }, "ดาวน์โหลด b.pak ไม่สำเร็จ", false},
        BadDownload{"redirect", [](const std::string&) { return with_status(302); }, "ดาวน์โหลด b.pak ไม่สำเร็จ", false},
        BadDownload{"more-than-declared",
                    [](const std::string& body) {
                        auto sent = std::make_shared<int>(0);
                        ServerResponse r;
                        // Chunk 1 has 6 bytes and chunk 2 the whole 10, so the total reaches 16
                        // against the declared 10; largest staying at 10 or less shows the excess
                        // never reaches the disk.
                        r.next_chunk = [body, sent]() -> std::optional<std::string> {
                            if (*sent == 3) return std::nullopt;
                            ++*sent;
                            return *sent == 1 ? body.substr(0, 6) : body;  // crosses the size on chunk 2
                        };
                        return r;
                    },
                    "ขนาด b.pak ไม่ตรง", true},
        BadDownload{"wrong-digest",
                    [](const std::string&) {
                        ServerResponse r;
                        r.body = "0123456780";  // right size, one byte off
                        return r;
                    },
                    "SHA-256 หรือขนาด b.pak ไม่ตรง", true},
        BadDownload{"short", [](const std::string& body) {
                        ServerResponse r;
                        // Four of the ten bytes with no declared length fail the digest-or-size
                        // check after the download.
                        r.body = body.substr(0, 4);
                        return r;
                    },
                    "SHA-256 หรือขนาด b.pak ไม่ตรง", true},
        BadDownload{"cut-off",
                    [](const std::string& body) {
                        ServerResponse r;
                        r.body = body.substr(0, 4);
                        // A declared length of 10 with only 4 bytes sent is reported as an
                        // incomplete download, not a digest mismatch.
                        r.declared_length = 10;
                        return r;
                    },
                    "ดาวน์โหลด b.pak ไม่ครบ", true}),
    [](const auto& info) {
        // Parameter names in gtest allow only letters, digits and underscores, so each dash in the
        // label becomes an underscore.
        std::string s = info.param.label;
        for (auto& c : s)
            if (c == '-') c = '_';
        return s;
    });

TEST_F(SyncFixture, GameStartedDuringDownloadsStopsBeforeInstalling) {
    mods.publish("a.pak", "new a");
    test::write_bytes(game.mods / "mine.txt", "player file");
    // The game counts as running from the start, yet a.pak is still fetched once; the check stops
    // the sync before installing, and a.pak's temporary file is removed.
    game_running = true;
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "ปิดเกมก่อนติดตั้งม็อด");
    EXPECT_EQ(mods.file_requests(), 1u);
    EXPECT_EQ(listing(game.mods), (std::vector<std::string>{"mine.txt"}));
    auto s = stages();
    EXPECT_EQ(std::count(s.begin(), s.end(), "installing"), 0);
}

TEST_F(SyncFixture, ManifestAndFolderFailuresPassThrough) {
    // Valid JSON followed by trailing text must be rejected as a bad manifest.
    mods.manifest_body = "{\"version\":1,\"files\":[]} trailing";
    auto bad = run();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "รูปแบบรายการม็อดไม่ถูกต้อง");

    // Replaces the manifest route so every fetch returns status 500.
    mods.server->route("GET", "/api/mods/v2", [](const ReceivedRequest&) { return with_status(500); });
    auto down = run();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "อ่านรายการม็อดจากเซิร์ฟเวอร์ไม่สำเร็จ");

    mods.server->route("GET", "/api/mods/v2", [](const ReceivedRequest&) {
        ServerResponse r;
        r.body = R"({"version":1,"files":[]})";
        return r;
    });
    // An earlier rollback folder stops the sync with the same text the scan gives.
    stdfs::create_directories(game.mods / ".tolvane-mod-rollback-5");
    auto blocked = run();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "พบไฟล์พักจากการติดตั้งก่อนหน้า ตรวจที่ " + (game.mods / ".tolvane-mod-rollback-5").string() + " ก่อนเข้าคิว");

    // An error from loading the game folder passes through unchanged.
    env.load_game_folder = [](const stdfs::path&) -> Result<GameFolders> { return fail("กรุณาตั้งค่าโฟลเดอร์เกมใหม่"); };
    EXPECT_EQ(run().error(), "กรุณาตั้งค่าโฟลเดอร์เกมใหม่");
}

TEST_F(SyncFixture, EmptySelectionClearsTheFolder) {
    // The only published file is optional and opted out, so nothing is selected; the player's file
    // is backed up and the folder is left empty.
    mods.publish("Opt.pak", "o", true);
    ASSERT_TRUE(write_opt_outs(box / "config", {"Opt"}));
    test::write_bytes(game.mods / "mine.txt", "player file");
    auto out = run();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->selected_count, 0u);
    EXPECT_EQ(out->backed_up_count, 1u);
    EXPECT_TRUE(listing(game.mods).empty());
    ASSERT_TRUE(out->backup_folder);
    EXPECT_EQ(test::read_bytes(*out->backup_folder / "mine.txt"), "player file");
}

}  // namespace

namespace {

// Files larger than the writer's buffers: the pieces cross buffer boundaries, and a server
// that overruns the declared size is stopped before the extra bytes reach the disk, with
// the partly written file deleted.
TEST_F(SyncFixture, LargeFilesCrossTheWriterBuffersIntactAndOverrunsStopMidway) {
    // 3 × 524,288 + 12,345 gives 1,585,209 bytes, which crosses the 512 KiB buffer size three
    // times and ends partway into a fourth buffer.
    const std::string whole = big_content(3 * 512 * 1024 + 12345, 7);
    mods.publish("big.pak", whole);
    auto ok = run();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(test::Sandbox::read(game.mods / "big.pak"), whole);

    const std::string next = big_content(3 * 512 * 1024 + 999, 9);
    mods.publish("next.pak", next);
    // next.pak is 1,573,863 bytes: 24 full 65,536-byte pieces, a 999-byte piece, then four
    // 65,536-byte pieces of 'x' past the declared size.
    mods.misbehave["next.pak"] = [](const std::string& body) {
        auto sent = std::make_shared<std::size_t>(0);
        ServerResponse r;
        r.next_chunk = [body, sent]() -> std::optional<std::string> {
            if (*sent >= body.size() + 4 * 65536) return std::nullopt;
            std::string piece = *sent < body.size() ? body.substr(*sent, 65536) : std::string(65536, 'x');
            *sent += piece.size();
            return piece;
        };
        return r;
    };
    // The largest size of next.pak's temporary file after any write must not exceed its declared
    // size, so the overrun is cut before it is written.
    std::uint64_t largest = 0;
    fs::set_after_operation_hook([&](fs::Op op, const stdfs::path& p) {
        if (op == fs::Op::write && p.filename().string().rfind(".next.pak-", 0) == 0)
            largest = std::max<std::uint64_t>(largest, stdfs::file_size(p));
    });
    auto out = run();
    fs::set_after_operation_hook(nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "ขนาด next.pak ไม่ตรง");
    EXPECT_LE(largest, next.size());
    EXPECT_EQ(test::Sandbox::read(game.mods / "big.pak"), whole);  // the installed file is untouched
    // The failed run removes next.pak's temporary file and leaves only the already installed
    // big.pak.
    EXPECT_EQ(listing(game.mods), (std::vector<std::string>{"big.pak"}));
}

}  // namespace

namespace {

// Whether a sync takes digests from the cache is seen through a forged entry: it calls
// the stale file on disk right, so a sync that consults it downloads nothing, and one
// that hashes downloads the file.
struct CacheDoubt {
    const char* label;
    // prepare changes the fixture before the sync; downloads is the number of file requests
    // expected from the server.
    std::function<void(SyncFixture&)> prepare;
    std::size_t downloads;
};

class CacheDoubts : public SyncFixture, public testing::WithParamInterface<CacheDoubt> {};

TEST_P(CacheDoubts, DoubtMeansAFullHash) {
    mods.publish("a.pak", "right bytes");
    test::write_bytes(game.mods / "a.pak", "wrong bytes");
    stdfs::create_directories(game.local_data);
    // The forged entry says a.pak has the manifest digest even though its bytes are wrong; it is
    // saved owner-only and replaces any existing cache.
    ASSERT_EQ(platform::save_file_atomically(game.local_data / k_digest_cache_file,
                                             test::forged_cache(game.mods, game.mods / "a.pak", mods.files[0].sha256),
                                             platform::Access::owner_only, platform::Existing::replace),
              0);
    env.digest_clock = test::clock_ahead_ns;
    GetParam().prepare(*this);
    auto out = run();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(mods.file_requests(), GetParam().downloads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheDoubts,
    testing::Values(CacheDoubt{"consulted", [](SyncFixture&) {}, 0},
                    CacheDoubt{"full_check_requested", [](SyncFixture& f) { f.env.full_check = true; }, 1},
                    // An opted-out file with the cached digest but another size.
                    CacheDoubt{"manifest_at_odds",
                               [](SyncFixture& f) {
                                   // z.pak copies a.pak's digest with a size one larger and is
                                   // opted out. The manifest then gives one digest two sizes, and
                                   // that conflict alone must make the sync hash a.pak and
                                   // download it.
                                   auto odd = f.mods.files[0];
                                   odd.name = "z.pak";
                                   odd.size += 1;
                                   odd.optional = true;
                                   f.mods.files.push_back(odd);
                                   f.mods.manifest_body = f.mods.manifest_json();
                                   ASSERT_TRUE(write_opt_outs(f.box / "config", {"z"}));
                               },
                               1}),
    [](const testing::TestParamInfo<CacheDoubt>& info) { return std::string(info.param.label); });

// A successful sync leaves an owner-only cache; one whose install fails leaves none, so
// the next sync reads every file. The cache is gone before the install takes its first
// step, so an install cut short at any step leaves none that vouches for the folder.
TEST_F(SyncFixture, FailedInstallLeavesNoCache) {
    mods.publish("a.pak", "right bytes");
    test::write_bytes(game.mods / "a.pak", "right bytes");
    env.digest_clock = test::clock_ahead_ns;
    const auto cache = game.local_data / k_digest_cache_file;
    ASSERT_TRUE(run());
    ASSERT_TRUE(stdfs::exists(cache));
    // The permission bits must be exactly owner read and owner write, with nothing for group or
    // others.
    EXPECT_EQ(stdfs::status(cache).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

    // a.pak goes bad: the sync downloads it again and the install replaces it. Each step a
    // kill could stop at is checked as it is taken.
    test::write_bytes(game.mods / "a.pak", "wrong bytes");
    std::vector<std::string> vouched;  // install steps taken while the cache was still there
    // Every operation taken while the cache file exists is recorded. Writes to a.pak's temporary
    // download and the cache's own save are left out, so any install step taken before the cache
    // is deleted shows up in vouched.
    fs::set_after_operation_hook([&](fs::Op op, const stdfs::path& p) {
        const bool download = p.parent_path() == game.mods && p.filename().string().rfind(".a.pak-", 0) == 0 &&
                              (op == fs::Op::create_file || op == fs::Op::write || op == fs::Op::flush);
        // The cache's own save: its temporary file, the rename and the folder's flush.
        const bool cache_file =
            p.filename().string().find(k_digest_cache_file) != std::string::npos || p == game.local_data;
        if (!download && !cache_file && stdfs::exists(cache)) vouched.push_back(fs::op_name(op) + (" " + p.string()));
    });
    auto replaced = run();
    fs::set_after_operation_hook(nullptr);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(mods.file_requests(), 1u);
    EXPECT_TRUE(vouched.empty()) << vouched.front();
    // The successful install writes a new cache.
    EXPECT_TRUE(stdfs::exists(cache));

    // A foreign tree holding a link cannot be backed up: the install fails and restores.
    test::write_bytes(game.mods / "Tree" / "a.bin", "x");
    // A link inside a foreign folder tree makes its backup fail, so the whole install fails and
    // restores the folder.
    stdfs::create_symlink(game.mods / "a.pak", game.mods / "Tree" / "link");
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Mod contains a symbolic link or junction"), std::string::npos) << failed.error();
    // symlink_status also catches a dangling link at the cache path; the failed install must leave
    // no cache entry of any kind.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(cache)));
}

}  // namespace
