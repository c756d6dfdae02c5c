/*
 * Runs install_mods against sandboxed game layouts and checks what moved, what was backed up and
 * what was put back. Each test builds a mods folder, backup roots and sometimes downloads, runs
 * one install, then compares folder listings or whole-tree snapshots. tree_of gives byte-exact
 * snapshots, so a refused run can be shown to leave the mods folder exactly as it was.
 * CreatedFolders and direct uses of the platform file layer's after-operation hook watch
 * operations or inject a change at one chosen moment. The hook is global, so every test that sets
 * one clears it before its assertions run or when its guard object is destroyed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures/sandbox.h"
#include "mods/install.h"
#include "mods/mod_fixture.h"
#include "platform/files.h"

using namespace tolvane;
using namespace tolvane::mods;
namespace fs = tolvane::platform::files;
namespace stdfs = std::filesystem;

namespace {

using test::listing;

// Snapshot of a whole tree: relative path -> bytes, or "->target" for links, "/" for folders.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
    // Relative path to a marker: file bytes, "->target" for a link, "/" for a folder, "|" for a
    // pipe. Two snapshots taken before and after a run compare equal only if nothing changed.
    std::map<std::string, std::string> out;
    // The error_code form stops the loop on the first error instead of throwing, so a missing
    // folder gives an empty map.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        // Keys are relative, so snapshots of the same folder taken at different times line up.
        auto rel = stdfs::relative(it->path(), dir).string();
        // Links are checked first, and the iterator does not descend through folder links by
        // default, so a link to a folder is recorded as its target text and never walked.
        if (it->is_symlink()) out[rel] = "->" + stdfs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "/";
        else if (it->is_fifo()) out[rel] = "|";
        else out[rel] = test::read_bytes(it->path());
    }
    return out;
}

// Records every folder the transaction creates.
struct CreatedFolders {
    // The hook captures this, so the object must stay at one address for as long as it lives.
    CreatedFolders() {
        fs::set_after_operation_hook([this](fs::Op op, const stdfs::path& p) {
            // Only folder creations are recorded; a test asserting an empty list proves the run
            // made no folder at all.
            if (op == fs::Op::create_directory) folders.push_back(p);
        });
    }
    // Clearing on destruction keeps the recorder from seeing later tests' operations.
    ~CreatedFolders() { fs::set_after_operation_hook(nullptr); }
    std::vector<stdfs::path> folders;
};

TEST(Install, FullRunBacksUpForeignDeletesStaleAndPlacesDownloads) {
    test::Sandbox box;
    test::CrashWorld w(box / "world");
    w.build();
    // Snapshot of the second root, so the test can show that the install only read it.
    const auto second_before = tree_of(w.layout.second_root);

    auto out = install_mods(w.inputs());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->selected_count, 4u);
    EXPECT_EQ(out->backed_up_count, 4u);
    // The new backup folder is named by run_id_text of the world's run number under backup_root.
    const auto backup = w.layout.backup_root / run_id_text(test::CrashWorld::k_run);
    ASSERT_TRUE(out->backup_folder);
    EXPECT_EQ(*out->backup_folder, backup);

    // Afterwards only manifest names remain in mods; Stale.pak now holds the new bytes.
    EXPECT_EQ(listing(w.layout.mods), (std::vector<std::string>{"Keep.pak", "New.ucas", "New.utoc", "Stale.pak"}));
    EXPECT_EQ(test::read_bytes(w.layout.mods / "Stale.pak"), w.stale_new);
    // Only foreign entries without an earlier copy are backed up; stale and opted-out files are not.
    EXPECT_EQ(listing(backup),
              (std::vector<std::string>{".Gone.pak-42.download", "MyTree", "notes.txt", "ชุดนักเรียน.pak"}));
    // Each backed-up entry, file or whole tree, must match byte for byte what the world placed
    // under that name.
    for (const auto& name : listing(backup)) EXPECT_TRUE(test::holds_tree(backup / name, w.foreign.at(name))) << name;
    // The root beside the game is only read.
    EXPECT_EQ(tree_of(w.layout.second_root), second_before);
    // The pending folder of some crashed run is left alone, never taken for a backup.
    EXPECT_TRUE(stdfs::exists(w.layout.backup_root / ".pending-7" / "notes.txt"));
}

// Earlier copies anywhere count: the "+12" run folder in backup_root is accepted for Old.pak, and
// "99" in the second root for OldTree. So nothing new is written and no run folder "5" appears.
TEST(Install, IdenticalEarlierBackupMeansNoNewBackup) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    test::write_bytes(g.mods / "Old.pak", "old bytes");
    test::write_tree(g.mods / "OldTree", {{"x/y.bin", "why"}, {"z.bin", "zed"}});
    test::write_bytes(g.backup_root / "+12" / "Old.pak", "old bytes");
    test::write_tree(g.second_root / "99" / "OldTree", {{"x/y.bin", "why"}, {"z.bin", "zed"}});
    // Look-alikes that must not count: a pending folder, a lettered name, a link named by digits.
    test::write_tree(g.backup_root / "abc" / "OldTree", {{"x/y.bin", "why"}, {"z.bin", "zed"}});
    stdfs::create_directory_symlink(g.backup_root / "abc", g.backup_root / "77");

    // No manifest files are given, so both entries in mods are foreign.
    InstallInputs in;
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 5;
    auto out = install_mods(std::move(in));
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->backup_folder);
    EXPECT_EQ(out->backed_up_count, 0u);
    EXPECT_TRUE(listing(g.mods).empty());
    // backup_root keeps exactly its three entries, so no run folder was added.
    EXPECT_EQ(listing(g.backup_root), (std::vector<std::string>{"+12", "77", "abc"}));
}

// "abc" and ".pending-3" are not run folders, and "4" has the same size but different bytes.
// Content is compared, not just size, so a fresh backup of "aaa" is still made.
TEST(Install, LookAlikeBackupsAreNotTrusted) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    test::write_bytes(g.mods / "A.pak", "aaa");
    test::write_bytes(g.backup_root / "abc" / "A.pak", "aaa");
    test::write_bytes(g.backup_root / ".pending-3" / "A.pak", "aaa");
    test::write_bytes(g.backup_root / "4" / "A.pak", "aab");  // same size, other bytes
    InstallInputs in;
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 6;
    auto out = install_mods(std::move(in));
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->backup_folder);
    EXPECT_EQ(test::read_bytes(*out->backup_folder / "A.pak"), "aaa");
}

// A link inside a foreign tree points outside mods. The backup is refused, mods is restored byte
// for byte, and the link target stays untouched.
TEST(Install, ForeignTreeWithALinkIsRefusedAndRestored) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    test::write_tree(g.mods / "Tree", {{"a.bin", "a"}, {"sub/b.bin", "b"}});
    stdfs::create_directories(box / "outside");
    test::write_bytes(box / "outside" / "precious.txt", "do not touch");
    stdfs::create_directory_symlink(box / "outside", g.mods / "Tree" / "sub" / "link");
    test::write_bytes(g.mods / "plain.txt", "p");
    const auto before = tree_of(g.mods);

    InstallInputs in;
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 7;
    auto out = install_mods(std::move(in));
    ASSERT_FALSE(out);
    // The reason is given in Thai, with the underlying English reason from the file layer in
    // parentheses.
    EXPECT_EQ(out.error(), "สำรองม็อดไม่สำเร็จ คืนไฟล์เกมแล้ว (Mod contains a symbolic link or junction)");
    EXPECT_EQ(tree_of(g.mods), before);
    EXPECT_EQ(test::read_bytes(box / "outside" / "precious.txt"), "do not touch");
    // No half-made backup is left behind.
    EXPECT_TRUE(listing(g.backup_root).empty());
}

TEST(Install, AnEntryThatIsNeitherFileNorFolderIsRefusedInThaiAndRestored) {
    // A pipe directly in mods and one nested inside a tree must both be refused with the same
    // text; each case gets a fresh sandbox.
    for (const char* where : {"pipe", "Tree/pipe"}) {
        test::Sandbox box;
        test::GameLayout g(box / "w");
        test::write_tree(g.mods / "Tree", {{"a.bin", "a"}});
        ASSERT_EQ(::mkfifo((g.mods / where).c_str(), 0600), 0) << where;
        const auto before = tree_of(g.mods);

        InstallInputs in;
        in.game_folder = g.game;
        in.mods_folder = g.mods;
        in.local_data_dir = g.local_data;
        in.run = 8;
        auto out = install_mods(std::move(in));
        ASSERT_FALSE(out) << where;
        EXPECT_EQ(out.error(), "สำรองม็อดไม่สำเร็จ คืนไฟล์เกมแล้ว (ม็อดมีรายการที่ไม่ใช่ไฟล์หรือโฟลเดอร์ปกติ)") << where;
        EXPECT_EQ(tree_of(g.mods), before) << where;
        EXPECT_TRUE(listing(g.backup_root).empty()) << where;
    }
}

// backup_root itself is a link to another folder. The run stops with ensure_archive_folder's
// message, the link target stays empty and the player's file stays in place.
TEST(Install, BackupRootThatIsALinkIsNeverWrittenThrough) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    test::write_bytes(g.mods / "mine.txt", "m");
    stdfs::create_directories(g.local_data);
    stdfs::create_directories(box / "elsewhere");
    stdfs::create_directory_symlink(box / "elsewhere", g.backup_root);

    InstallInputs in;
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 8;
    auto out = install_mods(std::move(in));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "สร้างโฟลเดอร์สำรองใน Windows ไม่ได้ (Archive location is not a regular directory)");
    EXPECT_TRUE(listing(box / "elsewhere").empty());
    EXPECT_EQ(test::read_bytes(g.mods / "mine.txt"), "m");
}

// local_data lies inside the game folder. The run is refused before any folder is created, as
// CreatedFolders shows, and mods is unchanged.
TEST(Install, LocalDataInsideTheGameFolderFailsBeforeTouchingAnything) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    test::write_bytes(g.mods / "mine.txt", "m");
    InstallInputs in;
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.game / "Saved" / "data";
    stdfs::create_directories(in.local_data_dir.parent_path());
    in.run = 9;
    CreatedFolders created;
    auto out = install_mods(std::move(in));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "หาโฟลเดอร์สำรองนอกเกมใน Windows ไม่ได้");
    EXPECT_TRUE(created.folders.empty());
    EXPECT_EQ(listing(g.mods), (std::vector<std::string>{"mine.txt"}));
}

// With just one download and an already verified B.pak, nothing is foreign. No rollback or backup
// folder is created, and selected_count counts both manifest files.
TEST(Install, OnlyDownloadsNeverMakeARollbackFolder) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    auto a = test::mod_file("A.pak", "new a");
    auto b = test::mod_file("B.pak", "have b");
    test::write_bytes(g.mods / "B.pak", "have b");
    // The temporary download lives in the mods folder; the final listing shows it was renamed onto
    // A.pak.
    const auto tmp = temporary_download_path(g.mods, a, 10);
    test::write_bytes(tmp, "new a");

    InstallInputs in;
    in.all_files = {a, b};
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 10;
    in.downloads.emplace_back(tmp, g.mods / "A.pak");
    CreatedFolders created;
    auto out = install_mods(std::move(in));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(created.folders.empty());
    EXPECT_FALSE(out->backup_folder);
    EXPECT_EQ(out->selected_count, 2u);
    EXPECT_EQ(listing(g.mods), (std::vector<std::string>{"A.pak", "B.pak"}));
}

// B.pak was verified at the first scan but is gone by install time. The run fails, its download is
// discarded with the temporary file, and x.txt stays.
TEST(Install, FolderChangedSinceTheFirstScan) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    auto a = test::mod_file("A.pak", "a");
    auto b = test::mod_file("B.pak", "b");
    test::write_bytes(g.mods / "x.txt", "x");

    // B was verified at the first scan (so not downloaded) but is gone now.
    const auto tmp = temporary_download_path(g.mods, a, 11);
    test::write_bytes(tmp, "a");
    InstallInputs in;
    in.all_files = {a, b};
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 11;
    in.downloads.emplace_back(tmp, g.mods / "A.pak");
    auto out = install_mods(std::move(in));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "ไฟล์ม็อดเปลี่ยนระหว่างตรวจ กรุณาลองใหม่");
    // The download was discarded with its temporary file; nothing else moved.
    EXPECT_EQ(listing(g.mods), (std::vector<std::string>{"x.txt"}));

    // A download whose target became valid meanwhile is dropped and the run succeeds.
    test::write_bytes(g.mods / "A.pak", "a");
    test::write_bytes(g.mods / "B.pak", "b");
    // The temporary file is written again because the failed run above removed it.
    test::write_bytes(tmp, "a");
    InstallInputs again;
    again.all_files = {a, b};
    again.game_folder = g.game;
    again.mods_folder = g.mods;
    again.local_data_dir = g.local_data;
    again.run = 11;
    again.downloads.emplace_back(tmp, g.mods / "A.pak");
    auto ok = install_mods(std::move(again));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(listing(g.mods), (std::vector<std::string>{"A.pak", "B.pak"}));
}

TEST(Install, FailedRenameMovesEverythingBack) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    auto a = test::mod_file("A.pak", "a");
    test::write_tree(g.mods / "Tree", {{"t.bin", "t"}});
    test::write_bytes(g.mods / "A.pak", "old a");
    const auto before = tree_of(g.mods);
    InstallInputs in;
    in.all_files = {a};
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 12;
    // The download vanished before the install: its rename fails after the others moved.
    in.downloads.emplace_back(temporary_download_path(g.mods, a, 12), g.mods / "A.pak");
    auto out = install_mods(std::move(in));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "ย้ายหรือติดตั้งม็อดไม่สำเร็จ คืนไฟล์ที่ย้ายแล้ว กรุณาลองใหม่");
    EXPECT_EQ(tree_of(g.mods), before);
}

// The earlier copy in run folder "1" matches at first. The hook then rewrites the first parked
// entry, at rollback/0, right after it is renamed there. The recheck fails and the run restores.
// Old.pak comes back as "old bytez", which shows the parked file itself is moved back rather than
// copied from the backup.
TEST(Install, EarlierCopyThatNoLongerMatchesRestoresEverything) {
    test::Sandbox box;
    test::GameLayout g(box / "w");
    test::write_bytes(g.mods / "Old.pak", "old bytes");
    test::write_bytes(g.backup_root / "1" / "Old.pak", "old bytes");
    const auto rollback = rollback_folder_path(g.mods, 13);
    // The player's tool rewrites the file the moment it is parked.
    fs::set_after_operation_hook([&](fs::Op op, const stdfs::path& p) {
        if (op == fs::Op::rename && p == rollback / "0") test::write_bytes(p, "old bytez");
    });
    InstallInputs in;
    in.game_folder = g.game;
    in.mods_folder = g.mods;
    in.local_data_dir = g.local_data;
    in.run = 13;
    auto out = install_mods(std::move(in));
    // The hook is cleared before any ASSERT, so an early return cannot leave it set for later
    // tests.
    fs::set_after_operation_hook(nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "สำเนาม็อดเปลี่ยนระหว่างตรวจ คืนไฟล์เกมแล้ว กรุณาลองใหม่");
    EXPECT_EQ(listing(g.mods), (std::vector<std::string>{"Old.pak"}));
    EXPECT_EQ(test::read_bytes(g.mods / "Old.pak"), "old bytez");
}

// same_content: equal trees give true. An extra file on either side, one changed byte, a missing
// second path, a file against a folder, or a link against a file all give false. A missing first
// path gives an error instead.
TEST(InstallHelpers, SameContentAndCopyVerified) {
    test::Sandbox box;
    test::write_tree(box / "a", {{"x", "1"}, {"d/y", "2"}});
    test::write_tree(box / "b", {{"x", "1"}, {"d/y", "2"}});
    test::write_tree(box / "c", {{"x", "1"}, {"d/y", "2"}, {"extra", ""}});
    test::write_tree(box / "e", {{"x", "1"}, {"d/y", "3"}});
    EXPECT_TRUE(*same_content(box / "a", box / "b"));
    EXPECT_FALSE(*same_content(box / "a", box / "c"));
    EXPECT_FALSE(*same_content(box / "c", box / "a"));
    EXPECT_FALSE(*same_content(box / "a", box / "e"));
    EXPECT_FALSE(*same_content(box / "a", box / "missing"));
    EXPECT_FALSE(*same_content(box / "a" / "x", box / "a"));
    stdfs::create_symlink(box / "a" / "x", box / "lx");
    EXPECT_FALSE(*same_content(box / "lx", box / "a" / "x"));
    EXPECT_FALSE(same_content(box / "missing", box / "a"));

    ASSERT_TRUE(copy_verified(box / "a", box / "copy"));
    EXPECT_TRUE(*same_content(box / "a", box / "copy"));
    // copy_verified refuses an existing destination, and the error carries the OS code 17, which
    // is EEXIST on Linux.
    auto again = copy_verified(box / "a", box / "copy");  // never over an existing copy
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("(os error 17)"), std::string::npos);

    // ensure_archive_folder can be called twice on the same folder. It refuses a link or a file
    // with the same message, and fails when the parent is missing.
    ASSERT_TRUE(ensure_archive_folder(box / "arch"));
    ASSERT_TRUE(ensure_archive_folder(box / "arch"));
    stdfs::create_directory_symlink(box / "arch", box / "archlink");
    EXPECT_EQ(ensure_archive_folder(box / "archlink").error(), "Archive location is not a regular directory");
    test::write_bytes(box / "file", "f");
    EXPECT_EQ(ensure_archive_folder(box / "file").error(), "Archive location is not a regular directory");
    EXPECT_FALSE(ensure_archive_folder(box / "no" / "parent"));
}

}  // namespace
