// The digest cache against a full hash: after each kind of change to the folder or to the
// cache file, a scan that consults the cache must give exactly the verdicts of a scan
// that reads every file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/sandbox.h"
#include "mods/digest_fixture.h"

using namespace tolvane;
using namespace tolvane::mods;
namespace stdfs = std::filesystem;

namespace {

// Returns the modification time with its nanoseconds. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros only work in functions returning void; a failed stat gives back a zeroed
// time.
struct timespec mtime_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
}

// Puts the access and modification times back to what they were.
void set_mtime(const stdfs::path& p, struct timespec t) {
    // Both slots get t, so access and modification times are set alike. The inode change time
    // cannot be set this way; the kernel moves it to now on this call and on any write.
    struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Overwrites bytes in place without truncating, keeping the file's inode.
void overwrite_at(const stdfs::path& p, off_t at, const std::string& bytes) {
    // No O_TRUNC, so size and inode stay as they were and only the bytes at offset at change.
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// One parameterised case: a label for the test name, a change made between two scans, and the
// answer count the second scan must reach.
struct Change {
    const char* label;
    // Changes the world after the cache was written; may point the scan at another folder
    // or change the manifest.
    std::function<void(test::DigestWorld&, stdfs::path& scanned, std::vector<ModFile>& files)> apply;
    // Compared with cache.answered() after the second scan. The first scan records three files, so
    // 3 means nothing was lost and 0 means the whole cache was refused.
    std::size_t answered;  // files the cache may still answer for
};

class CacheAgainstFullHash : public testing::TestWithParam<Change> {};

// First fills and saves a cache over the untouched world, then applies the change, reloads, and
// holds the cached scan to the uncached one.
TEST_P(CacheAgainstFullHash, SameVerdicts) {
    test::Sandbox box;
    test::DigestWorld w(box.root());
    w.build();
    {
        // The clock ahead makes the just-built files count as settled; without it nothing would be
        // answered (see FreshFilesAreAlwaysRead).
        auto first = DigestCache::load(w.layout.local_data, w.layout.mods, true, test::clock_ahead_ns);
        ASSERT_TRUE(scan_mods_folder(w.layout.mods, w.files, w.files, {}, &first));
        first.save();
        // Later changes act on this file, so it must exist before they run.
        ASSERT_TRUE(stdfs::exists(w.cache_file()));
    }

    // Copies, so a change can redirect the scan or alter the manifest while w.files keeps the
    // digests the forged caches are built from.
    stdfs::path scanned = w.layout.mods;
    std::vector<ModFile> files = w.files;
    GetParam().apply(w, scanned, files);

    // Loaded against the scanned folder, which for folder_copied_elsewhere differs from the folder
    // the cache was saved for.
    auto cache = DigestCache::load(w.layout.local_data, scanned, true, test::clock_ahead_ns);
    // Runs before the scan; the manifest_size_at_odds case depends on this step to withdraw trust.
    cache.check_manifest(files);
    const auto cached = scan_mods_folder(scanned, files, files, {}, &cache);
    // The scan without a cache reads and hashes every file and is the reference.
    const auto full = scan_mods_folder(scanned, files, files, {});
    EXPECT_EQ(test::verdicts(cached), test::verdicts(full));
    EXPECT_EQ(cache.answered(), GetParam().answered);

    // Whatever the cache file was, it is replaced by one that holds, owner-only.
    cache.save();
    // symlink_status does not follow links, so a link left in place of the cache file would show
    // as a symlink and fail here.
    const auto link = stdfs::symlink_status(w.cache_file());
    EXPECT_EQ(link.type(), stdfs::file_type::regular);
    // Neither group nor others may hold any permission bit.
    EXPECT_EQ(link.permissions() & (stdfs::perms::group_all | stdfs::perms::others_all), stdfs::perms::none);
    // Reading back what was just saved must give the same verdicts as the full hash.
    auto again = DigestCache::load(w.layout.local_data, scanned, true, test::clock_ahead_ns);
    again.check_manifest(files);
    EXPECT_EQ(test::verdicts(scan_mods_folder(scanned, files, files, {}, &again)), test::verdicts(full));
}

using World = test::DigestWorld;
using Files = std::vector<ModFile>;

// Each Change becomes one test, named by its label through the last lambda.
INSTANTIATE_TEST_SUITE_P(
    Changes, CacheAgainstFullHash,
    testing::Values(
        Change{"unchanged", [](World&, stdfs::path&, Files&) {}, 3},
        Change{"rewritten_in_place_with_old_times",
               [](World& w, stdfs::path&, Files&) {
                   // Five bytes change at offset 10 with size and inode kept and times restored;
                   // only the change time betrays the edit, and the file must lose its cached
                   // answer (3 to 2).
                   const auto p = w.layout.mods / "A.pak";
                   const auto t = mtime_of(p);
                   overwrite_at(p, 10, "not A");
                   set_mtime(p, t);
               },
               2},
        Change{"stale_file_fixed_in_place_with_old_times",
               [](World& w, stdfs::path&, Files&) {
                   // The same trick on the stale C.pak, this time making its bytes right; its
                   // cached verdict must not survive.
                   const auto p = w.layout.mods / "C.pak";
                   const auto t = mtime_of(p);
                   overwrite_at(p, 9, "C");
                   set_mtime(p, t);
               },
               2},
        Change{"replaced_by_rename",
               [](World& w, stdfs::path&, Files&) {
                   // The replacement is written beside the folder and renamed over B.ucas, so it
                   // arrives with the old times but a new inode.
                   const auto p = w.layout.mods / "B.ucas";
                   const auto t = mtime_of(p);
                   test::write_bytes((w.layout.root / "B.new"), "B bytez");
                   set_mtime((w.layout.root / "B.new"), t);
                   stdfs::rename((w.layout.root / "B.new"), p);
               },
               2},
        Change{"truncated_and_re_extended",
               [](World& w, stdfs::path&, Files&) {
                   // Cutting to 100 bytes and growing back fills the tail with zeros and restores
                   // the original size.
                   const auto p = w.layout.mods / "A.pak";
                   const auto t = mtime_of(p);
                   ASSERT_EQ(::truncate(p.c_str(), 100), 0);
                   ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(w.a.size())), 0);
                   set_mtime(p, t);
               },
               2},
        Change{"touched_without_change",
               [](World& w, stdfs::path&, Files&) {
                   // Null times set both to now; the bytes are the same, yet B.ucas must be hashed
                   // again.
                   ASSERT_EQ(::utimensat(AT_FDCWD, (w.layout.mods / "B.ucas").c_str(), nullptr, 0), 0);
               },
               2},
        Change{"folder_copied_elsewhere",
               [](World& w, stdfs::path& scanned, Files&) {
                   // Copies keep names, bytes and times but get new inodes in another folder, so
                   // no entry may answer.
                   scanned = w.layout.paks / "~mods copy";
                   stdfs::create_directories(scanned);
                   for (const auto& e : stdfs::directory_iterator(w.layout.mods)) {
                       stdfs::copy_file(e.path(), scanned / e.path().filename());
                       set_mtime(scanned / e.path().filename(), mtime_of(e.path()));
                   }
               },
               0},
        Change{"cache_corrupted",
               [](World& w, stdfs::path&, Files&) { overwrite_at(w.cache_file(), 20, "\x01\xff}{"); }, 0},
        Change{"cache_truncated",
               [](World& w, stdfs::path&, Files&) {
                   // Halves the cache file's length, cutting its text mid-way.
                   ASSERT_EQ(::truncate(w.cache_file().c_str(), static_cast<off_t>(stdfs::file_size(w.cache_file()) / 2)),
                             0);
               },
               0},
        // The link leads to a cache that would call the stale file right.
        Change{"cache_swapped_for_a_link",
               [](World& w, stdfs::path&, Files&) {
                   // The forged cache claims C.pak has the manifest's digest; followed through the
                   // link it would wrongly pass the stale file.
                   const auto forged = w.layout.root / "forged.json";
                   ASSERT_EQ(platform::save_file_atomically(
                                 forged, test::forged_cache(w.layout.mods, w.layout.mods / "C.pak", w.files[2].sha256),
                                 platform::Access::owner_only, platform::Existing::replace),
                             0);
                   stdfs::remove(w.cache_file());
                   stdfs::create_symlink(forged, w.cache_file());
               },
               0},
        Change{"cache_readable_by_others",
               [](World& w, stdfs::path&, Files&) {
                   // The same forged text in place at the real path, but saved with shared access;
                   // being readable by others, it must be refused whole.
                   ASSERT_EQ(platform::save_file_atomically(
                                 w.cache_file(),
                                 test::forged_cache(w.layout.mods, w.layout.mods / "C.pak", w.files[2].sha256),
                                 platform::Access::shared, platform::Existing::replace),
                             0);
               },
               0},
        // A cached digest the manifest now gives with another size: nothing is trusted.
        Change{"manifest_size_at_odds",
               [](World& w, stdfs::path&, Files& files) {
                   // Manifest entry 3 now names entry 1's digest with a size one byte longer than
                   // w.b.
                   files[3].sha256 = w.files[1].sha256;
                   files[3].size = w.b.size() + 1;
               },
               0},
        Change{"cache_missing", [](World& w, stdfs::path&, Files&) { stdfs::remove(w.cache_file()); }, 0}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A file written just now has no settled times: its digest is never taken from the cache,
// however often it is scanned.
TEST(DigestCache, FreshFilesAreAlwaysRead) {
    test::Sandbox box;
    test::DigestWorld w(box.root());
    w.build();
    for (int round = 0; round < 2; ++round) {
        // No clock argument, so files written moments ago are unsettled: both rounds hash all
        // three and answer none.
        auto cache = DigestCache::load(w.layout.local_data, w.layout.mods, true);
        ASSERT_TRUE(scan_mods_folder(w.layout.mods, w.files, w.files, {}, &cache));
        EXPECT_EQ(cache.answered(), 0u);
        EXPECT_EQ(cache.hashed(), 3u);
        cache.save();
    }
    // The same files, judged by a clock seconds later, have settled.
    auto later = DigestCache::load(w.layout.local_data, w.layout.mods, true, test::clock_ahead_ns);
    ASSERT_TRUE(scan_mods_folder(w.layout.mods, w.files, w.files, {}, &later));
    EXPECT_EQ(later.hashed(), 3u);
    later.save();
    auto settled = DigestCache::load(w.layout.local_data, w.layout.mods, true, test::clock_ahead_ns);
    ASSERT_TRUE(scan_mods_folder(w.layout.mods, w.files, w.files, {}, &settled));
    EXPECT_EQ(settled.answered(), 3u);
    EXPECT_EQ(settled.hashed(), 0u);
}

// Cache texts that must be refused whole, next to the one they were made from.
TEST(DigestCache, RefusesMalformedAndOversizedFiles) {
    const stdfs::path folder = "/games/hl/Phoenix/Content/Paks/~mods";
    DigestCache::Entry e;
    e.identity.volume = 2049;
    e.identity.id[0] = 7;
    e.identity.size = 10;
    // made_ns below is 100 seconds after these times, so the entry looks settled.
    e.identity.modified_ns = 1'700'000'000'000'000'000;
    e.identity.changed_ns = 1'700'000'000'000'000'000;
    e.made_ns = 1'700'000'100'000'000'000;
    e.sha256 = std::string(64, 'a');
    // The text the serialiser writes for one entry must parse back to the same identity and
    // digest, which the refused texts are then cut from.
    const std::string good = digest_cache_text(folder, {{"A.pak", e}});
    auto parsed = parse_digest_cache(good, folder);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE(parsed->at("A.pak").identity == e.identity);
    EXPECT_EQ(parsed->at("A.pak").sha256, e.sha256);

    // Swaps the first match of from in the good text. EXPECT_NE flags a pattern the serialiser no
    // longer writes, since the unchanged text would then be tested instead.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    std::map<std::string, DigestCache::Entry> many;
    // Runs from 0 to the limit inclusive, giving one entry more than k_digest_cache_max_entries.
    for (std::size_t i = 0; i <= k_digest_cache_max_entries; ++i) many["M" + std::to_string(i) + ".pak"] = e;
    // Here "larger than the cap" is still valid JSON, padded with spaces past
    // k_digest_cache_max_bytes, so only the size check can refuse it.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"another folder", digest_cache_text("/elsewhere/~mods", {{"A.pak", e}})},
        {"name leaving the folder", with("\"A.pak\"", "\"../A.pak\"")},
        {"name with a separator", with("\"A.pak\"", "\"sub/A.pak\"")},
        {"empty name", with("\"A.pak\"", "\"\"")},
        {"upper-case digest", with(std::string(64, 'a'), std::string(64, 'A'))},
        {"short file id", with("\"07000000", "\"070000")},
        {"negative size", with("\"size\":10", "\"size\":-10")},
        {"size as text", with("\"size\":10", "\"size\":\"10\"")},
        {"missing time", with("\"made\":", "\"maid\":")},
        {"too many entries", digest_cache_text(folder, many)},
        {"larger than the cap", good + std::string(k_digest_cache_max_bytes, ' ')},
        {"not an object", "[]"},
        {"cut short", good.substr(0, good.size() / 2)},
    };
    // Every text must be refused; the label names the failing case.
    for (const auto& [label, text] : refused) EXPECT_FALSE(parse_digest_cache(text, folder)) << label;
}

}  // namespace
