// The file seam on Win32: OS error texts, UTF-8 <-> UTF-16 at the boundary, the atomic
// save, no-replace renames, final paths and the mod file operations, with Thai names.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"
#include "sandbox_windows.h"
#include "under_wine.h"

using namespace tolvane;
using namespace tolvane::test;
namespace files = tolvane::platform::files;
namespace fs = std::filesystem;
namespace win = tolvane::platform::windows;

namespace {

// "ม็อดไทย.pak" as UTF-8 bytes, written out so the source encoding cannot change it.
const std::string k_thai_name = "\xE0\xB8\xA1\xE0\xB9\x87\xE0\xB8\xAD\xE0\xB8\x94\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.pak";

// File names of a folder's direct entries as UTF-8, sorted so comparisons do not depend on listing
// order. The tests use it to show that no temporary is left beside a saved file.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(win::path_to_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

// Clears the after-operation hook at scope end, so a hook that captures a test's locals cannot
// outlive them, even when an ASSERT returns early. It is declared before the hook is set.
class HookReset {
public:
    ~HookReset() { files::set_after_operation_hook(nullptr); }
};

}  // namespace

// The system's message comes first, then " (os error N)", all on one line with carriage returns
// and line feeds removed. os_error_suffix puts ": " before the same text, and files::os_error_text
// answers it unchanged.
TEST(WindowsOsError, SystemTextThenCodeOnOneLine) {
    const std::string text = platform::system_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << "the system's own message comes first";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(platform::os_error_suffix(ERROR_FILE_NOT_FOUND), ": " + text);
    EXPECT_EQ(files::os_error_text(ERROR_FILE_NOT_FOUND), text);
}

// Without a system message the text still carries the code, in decimal, in both places.
TEST(WindowsOsError, CodeWithoutSystemTextStillNamesTheCode) {
    // No message table holds this code.
    EXPECT_EQ(platform::system_error_text(0x2000F00D), "Win32 error 536932365 (os error 536932365)");
}

// Strict conversion: the first three UTF-16 units of the name, a round trip back to the same
// bytes, and an empty string converted to an empty result rather than a failure. A truncated
// sequence, an overlong encoding and a stray 0xFF byte are each refused. win::path_from_utf8
// refuses the same input and keeps the backslash as a separator.
TEST(WindowsWide, Utf8AndUtf16RoundTripAndMalformedInputIsRefused) {
    auto wide = win::utf8_to_wide(k_thai_name);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->substr(0, 3), std::wstring(L"\u0E21\u0E47\u0E2D"));
    EXPECT_EQ(win::wide_to_utf8(*wide), k_thai_name);
    EXPECT_EQ(win::utf8_to_wide(""), std::wstring());
    EXPECT_FALSE(win::utf8_to_wide("ab\xE0\xB8"));  // cut inside a character
    EXPECT_FALSE(win::utf8_to_wide("\xC0\xAF"));    // overlong '/'
    EXPECT_FALSE(win::path_from_utf8("\xFF.pak"));
    auto p = win::path_from_utf8("a\\" + k_thai_name);
    ASSERT_TRUE(p);
    EXPECT_EQ(win::path_to_utf8(p->filename()), k_thai_name);
}

// The untagged path_from_utf8 never fails. A character outside the basic plane becomes a surrogate
// pair, and each byte that cannot be decoded becomes one U+FFFD: "a\xE0\xB8" gives two
// replacements after the "a".
TEST(WindowsPathText, UtfEightPathsNeverThrowAndRoundTrip) {
    struct Case {
        const char* what;
        std::string text;
        std::wstring path;
    };
    const Case cases[] = {
        {"thai", k_thai_name, std::wstring(L"\u0E21\u0E47\u0E2D\u0E14\u0E44\u0E17\u0E22.pak")},
        {"outside the basic plane", "\xF0\x9F\x8E\xAE", std::wstring(L"\xD83C\xDFAE")},
        {"cut short", "a\xE0\xB8", std::wstring(L"a\uFFFD\uFFFD")},
        {"overlong slash", "\xC0\xAF", std::wstring(L"\uFFFD\uFFFD")},
        {"stray byte", "\xFF.pak", std::wstring(L"\uFFFD.pak")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(path_from_utf8(c.text).native(), c.path);
    }
    EXPECT_EQ(path_to_utf8(path_from_utf8(k_thai_name)), k_thai_name);
    // A Windows name with an unpaired surrogate comes back as the same name, and its text
    // is not taken for valid UTF-8.
    const fs::path lone(std::wstring(L"a\xD800" L"b"));
    // The unpaired surrogate is written as its three-byte form. The strict converter refuses that
    // form, but path_from_utf8 maps it back to the same lone surrogate, so a name that Windows
    // permits survives the round trip.
    const std::string text = path_to_utf8(lone);
    EXPECT_EQ(text, "a\xED\xA0\x80" "b");
    EXPECT_FALSE(win::utf8_to_wide(text));
    EXPECT_EQ(path_from_utf8(text), lone);
}

TEST(WindowsFs, AtomicSaveReplacesOrKeepsAndLeavesNoTemporary) {
    WinSandbox sb;
    const fs::path target = sb / k_thai_name;
    // With Existing::keep the first save creates the file. The second answers ERROR_ALREADY_EXISTS
    // or ERROR_FILE_EXISTS and leaves "one" in place.
    ASSERT_EQ(platform::save_file_atomically(target, "one", platform::Access::shared, platform::Existing::keep), 0);
    EXPECT_EQ(WinSandbox::read(target), "one");

    const int kept = platform::save_file_atomically(target, "two", platform::Access::shared, platform::Existing::keep);
    EXPECT_TRUE(kept == ERROR_ALREADY_EXISTS || kept == ERROR_FILE_EXISTS) << kept;
    EXPECT_EQ(WinSandbox::read(target), "one");

    ASSERT_EQ(platform::replace_file_contents(target, "three"), 0);
    EXPECT_EQ(WinSandbox::read(target), "three");
    ASSERT_EQ(platform::save_file_atomically(sb / "key.bin", "k", platform::Access::owner_only,
                                             platform::Existing::replace),
              0);
    EXPECT_EQ(WinSandbox::read(sb / "key.bin"), "k");
    // Only the two saved names remain, so neither save left its temporary behind.
    EXPECT_EQ(names_in(sb.root()), (std::vector<std::string>{"key.bin", k_thai_name}));

    // A folder in the way: the save fails and its temporary is gone.
    fs::create_directories(sb / "taken");
    // Replacing a folder with a file fails, and the listing shows that the temporary made for it
    // is gone.
    EXPECT_NE(platform::replace_file_contents(sb / "taken", "x"), 0);
    EXPECT_EQ(names_in(sb.root()), (std::vector<std::string>{"key.bin", "taken", k_thai_name}));
    // A name with an embedded NUL fails with a nonzero code instead of being cut at the NUL.
    EXPECT_NE(platform::replace_file_contents(fs::path(std::wstring(L"a\0b", 3)), "x"), 0);
}

TEST(WindowsFs, AtomicSaveFlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    WinSandbox sb;
    HookReset reset;
    std::vector<std::pair<files::Op, fs::path>> ops;
    files::set_after_operation_hook([&](files::Op op, const fs::path& p) { ops.emplace_back(op, p); });
    const fs::path target = sb / k_thai_name;
    ASSERT_EQ(platform::replace_file_contents(target, "saved"), 0);
    EXPECT_EQ(WinSandbox::read(target), "saved");
    // The hook records every operation in order. The test requires the second-to-last to flush a
    // file in the target's folder under another name (the temporary), and the last to flush the
    // folder itself. That pins the file flush before the rename and the folder flush after it.
    ASSERT_GE(ops.size(), 2u);
    // The temporary beside the target, then the folder that now holds the new name.
    const auto& [file_op, file] = ops[ops.size() - 2];
    EXPECT_EQ(file_op, files::Op::flush);
    EXPECT_TRUE(platform::same_path(file.parent_path(), sb.root())) << win::path_to_utf8(file);
    EXPECT_NE(file.filename().native(), target.filename().native());
    EXPECT_EQ(ops.back().first, files::Op::flush);
    EXPECT_TRUE(platform::same_path(ops.back().second, sb.root())) << win::path_to_utf8(ops.back().second);
}

TEST(WindowsFs, OwnerOnlySaveCarriesItsOwnProtectedAcl) {
    WinSandbox sb;
    const fs::path key = sb / "device.key";
    ASSERT_EQ(platform::save_file_atomically(key, "secret", platform::Access::owner_only, platform::Existing::keep), 0);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    // Reads only the DACL and renders it as SDDL text, so its entries can be compared as strings.
    ASSERT_EQ(::GetNamedSecurityInfoW(key.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = win::wide_to_utf8(text);
    ::LocalFree(text);
    ::LocalFree(descriptor);

    // Reads the current user's SID from the process token to build the expected full-access entry
    // "(A;;FA;;;<sid>)". The 256-byte buffer has to hold the TOKEN_USER data for the call to
    // succeed.
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<BYTE> user(256);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), DWORD(user.size()), &size));
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    const std::string user_ace = "(A;;FA;;;" + win::wide_to_utf8(sid) + ")";
    ::LocalFree(sid);

    // The user and the system only, in either order; protected, so the folder's inherited
    // entries stay out.
    const bool is_protected = sddl.starts_with("D:P");
    const std::string entries = sddl.substr(is_protected ? 3 : 2);
    EXPECT_TRUE(entries == user_ace + "(A;;FA;;;SY)" || entries == "(A;;FA;;;SY)" + user_ace) << sddl;
    if (!is_protected && under_wine())
        GTEST_SKIP() << "Wine does not keep a DACL's protected flag; real Windows must run this";
    EXPECT_TRUE(is_protected) << sddl;
}

TEST(WindowsFs, RenameNeverReplacesFilesOrFolders) {
    WinSandbox sb;
    sb.write("a.pak", "a");
    sb.write("b.pak", "b");
    sb.write("dir1/x", "1");
    sb.write("dir2/y", "2");
    // The rename is refused file onto file, folder onto folder and file onto folder, and every
    // source and target keeps its contents.
    EXPECT_NE(platform::rename_no_replace(sb / "a.pak", sb / "b.pak"), 0);
    EXPECT_NE(platform::rename_no_replace(sb / "dir1", sb / "dir2"), 0);
    EXPECT_NE(platform::rename_no_replace(sb / "a.pak", sb / "dir2"), 0);
    EXPECT_EQ(WinSandbox::read(sb / "a.pak"), "a");
    EXPECT_EQ(WinSandbox::read(sb / "b.pak"), "b");
    EXPECT_EQ(names_in(sb / "dir2"), std::vector<std::string>{"y"});

    // A folder moves to a free name with its contents, and a missing source fails.
    EXPECT_EQ(platform::rename_no_replace(sb / "dir1", sb / k_thai_name), 0);
    EXPECT_EQ(WinSandbox::read(sb / k_thai_name / "x"), "1");
    EXPECT_NE(platform::rename_no_replace(sb / "missing", sb / "c.pak"), 0);
}

TEST(WindowsFs, FinalPathIsAbsoluteWithoutPrefixAndNeedsTheTarget) {
    WinSandbox sb;
    sb.write(k_thai_name + "\\inner.txt", "x");
    auto canon = platform::canonical_path(sb / (k_thai_name + "\\..\\" + k_thai_name + "\\inner.txt"));
    ASSERT_TRUE(canon);
    EXPECT_TRUE(canon->is_absolute());
    EXPECT_NE(canon->native().rfind(L"\\\\?\\", 0), 0u) << "no \\\\?\\ prefix";
    EXPECT_EQ(win::path_to_utf8(canon->filename()), "inner.txt");
    EXPECT_EQ(win::path_to_utf8(canon->parent_path().filename()), k_thai_name);
    // The same folder seen through its final path and through the sandbox path.
    auto root = platform::canonical_path(sb.root());
    ASSERT_TRUE(root);
    EXPECT_TRUE(platform::same_path(canon->parent_path().parent_path(), *root));

    // A missing target, a path with an embedded NUL and an empty path all fail. files::canonical
    // gives the failure text ending in "(os error 2)" and keeps the raw code.
    EXPECT_FALSE(platform::canonical_path(sb / "missing"));
    EXPECT_FALSE(platform::canonical_path(fs::path(std::wstring(L"C:\\\0x", 5))));
    EXPECT_FALSE(platform::canonical_path(fs::path()));
    auto fails = files::canonical(sb / "missing");
    ASSERT_FALSE(fails);
    EXPECT_TRUE(fails.error().ends_with("(os error 2)")) << fails.error();
    EXPECT_EQ(fails.os_code(), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsFs, KindsAndCappedReads) {
    WinSandbox sb;
    const fs::path file = sb.write("f.txt", "12345");
    fs::create_directories(sb / "d");
    struct Case {
        fs::path path;
        bool directory, regular, not_directory;
    };
    // The NUL device exists but is neither a folder nor a regular file, so only
    // exists_not_directory is true for it.
    const Case cases[] = {
        {file, false, true, true},
        {sb / "d", true, false, false},
        {sb / "missing", false, false, false},
        {fs::path(L"NUL"), false, false, true},  // a device: exists, but no file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win::path_to_utf8(c.path));
        EXPECT_EQ(platform::is_directory(c.path), c.directory);
        EXPECT_EQ(platform::is_regular_file(c.path), c.regular);
        EXPECT_EQ(platform::exists_not_directory(c.path), c.not_directory);
    }
    // Contents come back only when the size fits the cap: 5 bytes with cap 5 pass, and with cap 4
    // they are refused. A folder, a missing file and a device are refused. flush_path answers 0
    // for an existing file and nonzero for a missing one.
    EXPECT_EQ(platform::read_file_capped(file, 5), "12345");
    EXPECT_FALSE(platform::read_file_capped(file, 4));
    EXPECT_FALSE(platform::read_file_capped(sb / "d", 100));
    EXPECT_FALSE(platform::read_file_capped(sb / "missing", 100));
    EXPECT_FALSE(platform::read_file_capped(fs::path(L"NUL"), 100));
    EXPECT_EQ(platform::flush_path(file), 0);
    EXPECT_NE(platform::flush_path(sb / "missing"), 0);
}

TEST(WindowsFiles, NewFileIsCreatedNewWrittenFlushedAndReported) {
    WinSandbox sb;
    HookReset reset;
    std::vector<std::string> ops;
    files::set_after_operation_hook([&](files::Op op, const fs::path& p) {
        ops.push_back(std::string(files::op_name(op)) + " " + win::path_to_utf8(p.filename()));
    });
    const fs::path p = sb / k_thai_name;
    {
        auto f = files::NewFile::create(p);
        ASSERT_TRUE(f) << f.error();
        ASSERT_TRUE(f->write("abc"));
        ASSERT_TRUE(f->write(""));
        ASSERT_TRUE(f->flush());
        // The first handle is still open when create is called again on the same name, and the
        // call fails with ERROR_FILE_EXISTS.
        auto again = files::NewFile::create(p);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().ends_with("(os error 80)")) << again.error();  // ERROR_FILE_EXISTS
    }
    // Even the empty write is reported. The failed second create and the close at scope end add no
    // entries, so the list holds exactly these four.
    EXPECT_EQ(ops, (std::vector<std::string>{"create_file " + k_thai_name, "write " + k_thai_name,
                                             "write " + k_thai_name, "flush " + k_thai_name}));
    auto read = files::read_file(p);
    ASSERT_TRUE(read.bytes);
    EXPECT_EQ(*read.bytes, "abc");
    // A missing parent folder counts as not found, not as some other failure.
    auto missing = files::read_file(sb / "nope" / "x");
    EXPECT_FALSE(missing.bytes);
    EXPECT_TRUE(missing.not_found);

    auto reader = files::ReadFile::open(p);
    ASSERT_TRUE(reader);
    char buf[8];
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "abc");
    // The first read returns all three bytes, and the next returns 0 at the end of the file.
    n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(WindowsFiles, ListingMetadataAndFolders) {
    WinSandbox sb;
    sb.write("mods/" + k_thai_name, "12345");
    // A second create of the same folder fails with already_exists set, while a missing parent
    // fails without it. create_directories makes the whole chain.
    ASSERT_TRUE(files::create_directory(sb / "mods\\sub").ok);
    auto again = files::create_directory(sb / "mods\\sub");
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(again.already_exists);
    EXPECT_FALSE(files::create_directory(sb / "absent\\sub").already_exists);
    ASSERT_TRUE(files::create_directories(sb / "a\\b\\c"));
    EXPECT_TRUE(platform::is_directory(sb / "a\\b\\c"));

    auto listing = files::list_directory(sb / "mods");
    ASSERT_FALSE(listing.open_failed);
    ASSERT_FALSE(listing.read_failed);
    // The listing order is not fixed, so entries are sorted by name. "sub" sorts first because its
    // ASCII bytes are below the 0xE0 lead byte of the Thai name.
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].name, "sub");
    EXPECT_EQ(listing.entries[0].kind, files::Kind::directory);
    EXPECT_EQ(listing.entries[1].name, k_thai_name);
    EXPECT_EQ(listing.entries[1].kind, files::Kind::file);
    EXPECT_TRUE(files::list_directory(sb / "absent").open_failed);

    auto m = files::metadata_nofollow(sb / ("mods/" + k_thai_name));
    ASSERT_TRUE(m.metadata);
    EXPECT_EQ(m.metadata->kind, files::Kind::file);
    EXPECT_EQ(m.metadata->size, 5u);
    auto absent = files::metadata_nofollow(sb / "absent");
    EXPECT_FALSE(absent.metadata);
    EXPECT_TRUE(absent.not_found);

    // Containment goes by whole components and is case-sensitive: "modsx" is not inside "mods",
    // and neither is "MODS\\x".
    EXPECT_TRUE(files::is_inside(sb / "mods\\x", sb / "mods"));
    EXPECT_FALSE(files::is_inside(sb / "modsx", sb / "mods"));
    EXPECT_FALSE(files::is_inside(sb / "MODS\\x", sb / "mods"));
}

TEST(WindowsFiles, RemoveTreeTakesReadOnlyFilesAndHoldsEachFolderAgainstRenames) {
    WinSandbox sb;
    HookReset reset;
    sb.write("tree/" + k_thai_name, "1");
    sb.write("tree/sub/deep.pak", "2");
    const fs::path locked = sb.write("tree/sub/locked.pak", "3");
    // The read-only attribute is set so the tree holds a file that remove_tree must still take.
    ASSERT_TRUE(::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));

    // While the tree is emptied nobody can move a folder of it away (and put a link there).
    std::vector<DWORD> rename_results;
    // On the first file removal only, the hook tries to move that file's folder away.
    // ERROR_SHARING_VIOLATION shows that remove_tree holds each folder open against renames while
    // it empties it.
    files::set_after_operation_hook([&](files::Op op, const fs::path& p) {
        if (op != files::Op::remove_file || !rename_results.empty()) return;
        const fs::path folder = p.parent_path();
        const fs::path elsewhere = sb / "moved";
        rename_results.push_back(::MoveFileExW(folder.c_str(), elsewhere.c_str(), 0) ? 0 : ::GetLastError());
    });
    ASSERT_TRUE(files::remove_tree(sb / "tree"));
    EXPECT_FALSE(fs::exists(sb / "tree"));
    ASSERT_EQ(rename_results.size(), 1u);
    EXPECT_EQ(rename_results[0], DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(fs::exists(sb / "moved"));

    // A single file is removed as itself; nothing at all is an error.
    sb.write("single", "x");
    // A plain file is removed as itself. The second call finds nothing and answers false.
    EXPECT_TRUE(files::remove_tree(sb / "single"));
    EXPECT_FALSE(files::remove_tree(sb / "single"));
}

TEST(WindowsFiles, LinksAreRemovedAsThemselvesNeverFollowed) {
    WinSandbox sb;
    sb.write("outside/keep", "k");
    fs::create_directories(sb / "tree");
    const fs::path dir_link = sb / "tree\\dir_link";
    const fs::path file_link = sb / "tree\\file_link";
    // Without the privilege to create links, or under Wine where the link name cannot be opened,
    // the test is skipped.
    if (!::CreateSymbolicLinkW(dir_link.c_str(), (sb / "outside").c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !::CreateSymbolicLinkW(file_link.c_str(), (sb / "outside\\keep").c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "symbolic links cannot be created here (error " << ::GetLastError()
                     << "); a Windows machine in developer mode must run this";
    // Wine 8 reports success but leaves a name that no call can open: no reparse points.
    if (::GetFileAttributesW(dir_link.c_str()) == INVALID_FILE_ATTRIBUTES && under_wine())
        GTEST_SKIP() << "links made here are not reparse points (Wine); real Windows must run this";
    // The directory link is reported as a link and a reparse point, not as its target's folder,
    // and ReadFile refuses a link in the last component.
    auto m = files::metadata_nofollow(dir_link);
    ASSERT_TRUE(m.metadata);
    EXPECT_EQ(m.metadata->kind, files::Kind::link);
    EXPECT_TRUE(m.metadata->is_reparse());
    EXPECT_FALSE(files::ReadFile::open(file_link)) << "a link in the last component is never opened";

    // The tree and both links inside it are removed, but outside\keep survives, so no link was
    // followed.
    ASSERT_TRUE(files::remove_tree(sb / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sb / "tree")));
    EXPECT_EQ(WinSandbox::read(sb / "outside\\keep"), "k");
}
