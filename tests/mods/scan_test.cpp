/*
 * Tests the mods-folder scan and its helpers. The scan sorts folder entries into verified, stale
 * and foreign against the selected manifest files. It refuses a mods folder that is a link or a
 * file, or that holds an earlier rollback folder. Other tests cover run id text, the temporary and
 * rollback path formats, hashing a file in blocks, and DownloadedFile removing its temporary file.
 */
#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "mods/mod_fixture.h"
#include "mods/scan.h"

using namespace tolvane;
using namespace tolvane::mods;
namespace stdfs = std::filesystem;

namespace {

// Builds sorted file names, with "/" appended for directory_like entries, so one string list shows
// both the name and whether the scan saw a folder or link.
std::vector<std::string> names(const std::vector<ScanEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.path.filename().string() + (e.directory_like ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ModScan, ClassifiesVerifiedStaleAndForeign) {
    test::Sandbox box;
    test::GameLayout g(box.root());
    std::vector<ModFile> all{test::mod_file("moda.pak", "AAAA"), test::mod_file("Wrong.pak", "BBBB"),
                             test::mod_file("Short.pak", "CCCC"), test::mod_file("Opt.pak", "DDDD", true),
                             test::mod_file("Dir.pak", "EEEE"), test::mod_file("Link.pak", "FFFF")};
    // Opting out of "Opt" drops Opt.pak from selected but keeps it in all. That is why its correct
    // bytes on disk are expected as stale rather than verified.
    auto selected = select_mod_files(all, {"Opt"});
    // The verified set reports the manifest's name "moda.pak" for the upper-case file on disk, so
    // names are matched without regard to case.
    test::write_bytes(g.mods / "MODA.PAK", "AAAA");   // another case, right bytes
    test::write_bytes(g.mods / "Wrong.pak", "BBBX");  // right size, one wrong byte
    test::write_bytes(g.mods / "Short.pak", "CC");
    test::write_bytes(g.mods / "Opt.pak", "DDDD");  // right bytes, but opted out
    stdfs::create_directories(g.mods / "Dir.pak");
    // A symlink to a verified file is expected to be foreign and directory_like, so the scan does
    // not verify through links.
    stdfs::create_symlink(g.mods / "MODA.PAK", g.mods / "Link.pak");
    test::write_bytes(g.mods / "readme.txt", "x");
    const auto mine = g.mods / ".Wrong.pak-5.download";
    test::write_bytes(mine, "BBBB");
    test::write_bytes(g.mods / ".Wrong.pak-4.download", "BBBB");  // an earlier run's leftover

    // The last argument lists paths to skip: the run's own download `mine` appears in no list,
    // while the run-4 leftover is foreign.
    auto scan = scan_mods_folder(g.mods, selected, all, {mine});
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->verified, (std::set<std::string>{"moda.pak"}));
    EXPECT_EQ(names(scan->stale), (std::vector<std::string>{"Opt.pak", "Short.pak", "Wrong.pak"}));
    EXPECT_EQ(names(scan->foreign),
              (std::vector<std::string>{".Wrong.pak-4.download", "Dir.pak/", "Link.pak/", "readme.txt"}));

    // Without the ignore list the run's own download is foreign too.
    auto again = scan_mods_folder(g.mods, selected, all, {});
    ASSERT_TRUE(again);
    // Five is the four foreign entries above plus the run's own temporary file, which is no longer
    // skipped.
    EXPECT_EQ(again->foreign.size(), 5u);
}

TEST(ModScan, MissingFolderIsEmptyAndRedirectedFolderFails) {
    test::Sandbox box;
    test::GameLayout g(box.root());
    // A mods folder that does not exist gives an empty result, not an error.
    auto empty = scan_mods_folder(g.mods, {}, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->foreign.empty() && empty->stale.empty() && empty->verified.empty());

    stdfs::create_directories(box / "elsewhere");
    // The mods folder is replaced by a directory symlink, and the scan must refuse it with this
    // error text.
    stdfs::create_directory_symlink(box / "elsewhere", g.mods);
    auto linked = scan_mods_folder(g.mods, {}, {}, {});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "โฟลเดอร์ม็อดชี้ไปยังตำแหน่งอื่น หรือเปิดไม่ได้");

    stdfs::remove(g.mods);
    test::write_bytes(g.mods, "a file, not a folder");
    EXPECT_FALSE(scan_mods_folder(g.mods, {}, {}, {}));
}

// One folder name under mods, paired with whether the scan should stop on it.
struct RollbackName {
    const char* name;
    bool blocks;
};
class RollbackNames : public testing::TestWithParam<RollbackName> {};

// A blocking name fails with the error text that holds its full path; a non-blocking name is just
// one foreign entry.
TEST_P(RollbackNames, EarlierRollbackFolderStopsTheScan) {
    test::Sandbox box;
    test::GameLayout g(box.root());
    stdfs::create_directories(g.mods / GetParam().name);
    auto scan = scan_mods_folder(g.mods, {}, {}, {});
    if (GetParam().blocks) {
        ASSERT_FALSE(scan);
        EXPECT_EQ(scan.error(), "พบไฟล์พักจากการติดตั้งก่อนหน้า ตรวจที่ " + (g.mods / GetParam().name).string() + " ก่อนเข้าคิว");
    } else {
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->foreign.size(), 1u);
    }
}

// The number part accepts decimal digits with at most one leading plus, including 0. An empty
// part, letters, a lone plus, a minus sign, trailing letters and a value past the range do not
// count as a rollback folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackNames,
    testing::Values(RollbackName{".tolvane-mod-rollback-1700000000123456789", true},
                    RollbackName{".tolvane-mod-rollback-+7", true}, RollbackName{".tolvane-mod-rollback-0", true},
                    // 2^128 - 1 fits, 2^128 does not.
                    RollbackName{".tolvane-mod-rollback-340282366920938463463374607431768211455", true},
                    RollbackName{".tolvane-mod-rollback-340282366920938463463374607431768211456", false},
                    RollbackName{".tolvane-mod-rollback-", false}, RollbackName{".tolvane-mod-rollback-abc", false},
                    RollbackName{".tolvane-mod-rollback-+", false}, RollbackName{".tolvane-mod-rollback--1", false},
                    RollbackName{".tolvane-mod-rollback-12a", false}));

TEST(ModScan, RunIdAndNames) {
    EXPECT_EQ(run_id_text(0), "0");
    // This is 2^100 + 7, and the expected text is its decimal form, so run_id_text handles values
    // far past 64 bits.
    const RunId big = (static_cast<RunId>(1) << 100) + 7;
    EXPECT_EQ(run_id_text(big), "1267650600228229401496703205383");
    const RunId now = take_run_id();
    EXPECT_GT(now, static_cast<RunId>(1'600'000'000'000'000'000ULL));
    ModFile f = test::mod_file("Costume_A.pak", "x");
    // A temporary download sits in the given folder as a dot, the file name, a dash, the run id
    // and ".download"; the rollback folder also ends in the run id.
    EXPECT_EQ(temporary_download_path("/m", f, 12).string(), "/m/.Costume_A.pak-12.download");
    EXPECT_EQ(rollback_folder_path("/m", 12).string(), "/m/.tolvane-mod-rollback-12");
}

TEST(ModScan, FileDigestAndDownloadedFileCleanup) {
    test::Sandbox box;
    // Larger than one 65 536-byte block, not a multiple of it.
    std::string big(200'003, '\0');
    // The varying byte pattern makes each block differ, so a block that is hashed twice or skipped
    // would change the digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    auto p = box.write("big.bin", big);
    auto digest = sha256_file_hex(p);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, test::sha_hex(big));
    EXPECT_EQ(test::sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto missing = sha256_file_hex(box / "nope");
    ASSERT_FALSE(missing);
    // A missing file's error carries the operating system's error number 2 in this form.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);

    auto tmp = box.write(".a.pak-1.download", "x");
    {
        DownloadedFile d(tmp, box / "a.pak");
        // After the move and the end of the scope the temporary file is gone, so an owning
        // DownloadedFile deletes its file when it is destroyed.
        DownloadedFile moved = std::move(d);
    }
    EXPECT_FALSE(stdfs::exists(tmp));
}

}  // namespace
