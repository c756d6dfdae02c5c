/*
 * Checks that files::remove_tree deletes a whole folder without touching anything that links
 * inside it point to. That includes a folder that is swapped for a link while the removal runs.
 * The swap is done through the after-operation hook, which runs after each file operation.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/sandbox.h"
#include "platform/files.h"

using namespace tolvane;
using namespace tolvane::test;
namespace files = tolvane::platform::files;
namespace fs = std::filesystem;

namespace {

// Writes text to a file, creating the file or replacing what it held.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Clears the global hook when the test ends, even after a failed assertion, so that later tests
// run without it.
class HookReset {
public:
    ~HookReset() { files::set_after_operation_hook(nullptr); }
};

TEST(RemoveTree, RemovesEveryKindOfEntryAndNoLinkTarget) {
    Sandbox sb;
    const fs::path tree = sb / "tree";
    const fs::path outside = sb / "outside";
    fs::create_directories(tree / "a" / "b");
    fs::create_directories(outside);
    write(tree / "top.pak", "1");
    write(tree / "a" / "b" / "deep.pak", "2");
    write(outside / "keep", "3");
    // Adds a link to a folder and a link to a file, both pointing outside the tree, plus a FIFO,
    // so that every kind of entry is present.
    fs::create_directory_symlink(outside, tree / "a" / "dir_link");
    fs::create_symlink(outside / "keep", tree / "file_link");
    ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

    ASSERT_TRUE(files::remove_tree(tree));
    // symlink_status finds the tree even as a dangling link, so this proves the tree itself is
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // The targets of both links survive.
    EXPECT_EQ(listing(outside), std::vector<std::string>{"keep"});
}

TEST(RemoveTree, AFolderSwappedForALinkMidwayIsNeverFollowed) {
    Sandbox sb;
    HookReset reset;
    const fs::path tree = sb / "tree";
    const fs::path outside = sb / "outside";
    fs::create_directories(tree / "sub");
    fs::create_directories(outside);
    for (const char* name : {"1", "2", "3"}) {
        write(tree / "sub" / name, "mod");
        write(outside / name, "precious");
    }
    // Once the first file inside "sub" is gone, "sub" is moved away and a link to the
    // outside folder takes its name.
    bool swapped = false;
    // The swap happens once, right after the first file inside sub is removed. The rest of the
    // removal then meets a link where a folder was.
    files::set_after_operation_hook([&](files::Op op, const fs::path& p) {
        if (swapped || op != files::Op::remove_file || p.parent_path().filename() != "sub") return;
        swapped = true;
        fs::rename(tree / "sub", sb / "moved");
        fs::create_directory_symlink(outside, tree / "sub");
    });

    (void)files::remove_tree(tree);  // may fail on the swapped name; must not reach outside
    EXPECT_TRUE(swapped);
    EXPECT_EQ(listing(outside), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
