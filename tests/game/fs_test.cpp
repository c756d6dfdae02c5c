/*
 * Tests the platform file helpers. same_path compares paths component by component, keeping letter
 * case and the difference between relative and absolute. rename_no_replace returns an errno value
 * instead of overwriting. canonical_path resolves links and refuses a path with an embedded NUL.
 * replace_file_contents is watched through the files operation hook: it must leave no extra file
 * beside the target, and its last operation must be a flush of the containing folder.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "fixtures/sandbox.h"
#include "platform/files.h"
#include "platform/fs.h"

using namespace tolvane;
using namespace tolvane::test;
namespace fs = std::filesystem;

namespace {

// One row: two paths and whether same_path must call them equal.
struct SamePathCase {
    const char* a;
    const char* b;
    bool same;
};

class SamePath : public ::testing::TestWithParam<SamePathCase> {};

TEST_P(SamePath, ComparesComponentsExactly) {
    EXPECT_EQ(platform::same_path(GetParam().a, GetParam().b), GetParam().same) << GetParam().a << " vs " << GetParam().b;
}

// A trailing slash or a doubled slash still match. A different letter case, a parent folder, a
// longer final name, and a relative path against an absolute one do not.
INSTANTIATE_TEST_SUITE_P(Table, SamePath,
                         ::testing::Values(SamePathCase{"/g/Phoenix/Content/Paks", "/g/Phoenix/Content/Paks", true},
                                           SamePathCase{"/g/Phoenix/Content/Paks/", "/g/Phoenix/Content/Paks", true},
                                           SamePathCase{"/g//Phoenix", "/g/Phoenix", true},
                                           SamePathCase{"/g/Phoenix/Content/paks", "/g/Phoenix/Content/Paks", false},
                                           SamePathCase{"/g/Phoenix/Content", "/g/Phoenix/Content/Paks", false},
                                           SamePathCase{"/g/Phoenix/Content/Paks2", "/g/Phoenix/Content/Paks", false},
                                           SamePathCase{"g/Phoenix", "/g/Phoenix", false}));

TEST(FileSystem, RenameNoReplaceNeverOverwrites) {
    Sandbox box;
    const auto a = box.write("a", "first"), b = box.write("b", "second");
    // Results are errno values: EEXIST when the target exists (both files untouched), 0 on
    // success, and ENOENT for a missing source.
    EXPECT_EQ(platform::rename_no_replace(a, b), EEXIST);
    EXPECT_EQ(Sandbox::read(a), "first");
    EXPECT_EQ(Sandbox::read(b), "second");
    EXPECT_EQ(platform::rename_no_replace(a, box / "c"), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(Sandbox::read(box / "c"), "first");
    EXPECT_EQ(platform::rename_no_replace(box / "missing", box / "d"), ENOENT);
}

TEST(FileSystem, CanonicalPathResolvesLinksAndRefusesNul) {
    Sandbox box;
    fs::create_directories(box / "real/inner");
    fs::create_directory_symlink(box / "real", box / "link");
    EXPECT_EQ(platform::canonical_path(box / "link/inner/../inner"), fs::canonical(box / "real/inner"));
    EXPECT_FALSE(platform::canonical_path(box / "missing"));
    // With the NUL honoured, this would silently name the existing "real".
    EXPECT_FALSE(platform::canonical_path(fs::path((box / "real").string() + std::string("\0/x", 3))));
}

TEST(FileSystem, ReplaceFileContentsLeavesNoTemporaryFilesAndFlushesTheFolderLast) {
    Sandbox box;
    const auto target = box.write("dir/game-folder.txt", "old");
    std::vector<std::pair<platform::files::Op, fs::path>> ops;
    // The hook records every operation and its path; it is cleared right after the call so it
    // stops writing into ops.
    platform::files::set_after_operation_hook([&](platform::files::Op op, const fs::path& p) { ops.emplace_back(op, p); });
    const int saved = platform::replace_file_contents(target, "new");
    platform::files::set_after_operation_hook(nullptr);
    ASSERT_EQ(saved, 0);
    EXPECT_EQ(Sandbox::read(target), "new");
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().first, platform::files::Op::flush);
    // The last recorded operation is a flush of the target's folder, after every file operation.
    EXPECT_EQ(ops.back().second.native(), (box / "dir").native());
    // Exactly one entry remains in the folder, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(box / "dir"), fs::directory_iterator()), 1);
    EXPECT_EQ(platform::replace_file_contents(box / "no-such-dir/x", "y"), ENOENT);
}

}  // namespace
