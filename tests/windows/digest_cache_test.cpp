// The digest cache on Win32: file identity read from the scan's own handle (volume serial,
// 128-bit file id, size, last-write and change times), the owner-only cache file, and a
// scan through the cache giving a full hash's verdicts after a change in place.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>

#include "mods/digest_cache.h"
#include "mods/scan.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "base/sha256.h"
#include "sandbox_windows.h"

using namespace tolvane;
using namespace tolvane::test;
namespace files = tolvane::platform::files;
namespace fs = std::filesystem;

namespace {

// Opens the file with files::ReadFile and asks that open handle for its identity, so the values
// come from the same handle a scan reads through. Each failure is recorded as a non-fatal test
// failure and a default FileIdentity is returned, so a later comparison fails cleanly instead of
// the test crashing.
files::FileIdentity identity_of(const fs::path& p) {
    auto in = files::ReadFile::open(p);
    EXPECT_TRUE(in) << (in ? "" : in.error());
    if (!in) return {};
    auto id = in->identity();
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : files::FileIdentity{};
}

// Truncates and rewrites in binary mode, so a rewrite of the same length changes the bytes without
// changing the size. The stream is a temporary closed at the end of the statement, so the bytes
// are written before the next identity read.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Current system time in nanoseconds since 1970 plus ten seconds; the digest cache gets it as its
// clock. At 1,000 s after 1970 it answers 1,010,000,000,000. The first test subtracts the ten
// seconds again to get the present.
std::int64_t ahead_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           10'000'000'000LL;
}

// Builds the expected entry from the same bytes later written to disk, so name, size and SHA-256
// hex match the file exactly; changing the file afterwards makes its entry stale.
mods::ModFile mod_file(const std::string& name, const std::string& bytes) {
    mods::ModFile f;
    f.name = name;
    f.size = bytes.size();
    f.sha256 = sha256_hex(bytes);
    return f;
}

}  // namespace

// Two reads of one unchanged file give equal identities, and two files with equal bytes share a
// volume but never an id. The size 5 is the length of "alpha".
TEST(WindowsDigestCache, IdentityComesFromTheHandleAndMovesWithAWrite) {
    WinSandbox sb;
    write(sb / "a.pak", "alpha");
    write(sb / "b.pak", "alpha");
    const auto a = identity_of(sb / "a.pak");
    EXPECT_EQ(a, identity_of(sb / "a.pak"));
    EXPECT_EQ(a.size, 5u);
    EXPECT_NE(a.id, identity_of(sb / "b.pak").id);
    EXPECT_EQ(a.volume, identity_of(sb / "b.pak").volume);
    // The tolerance is 600,000,000,000 ns, ten minutes. A time left in another unit or counted
    // from another epoch would miss the present by far more than that.
    const auto now = ahead_ns() - 10'000'000'000LL;
    EXPECT_LT(std::llabs(a.modified_ns - now), 600'000'000'000LL) << "times are nanoseconds since 1970";

    ::Sleep(20);
    write(sb / "a.pak", "alphb");
    const auto changed = identity_of(sb / "a.pak");
    EXPECT_EQ(changed.id, a.id);
    EXPECT_NE(changed, a);

    // A folder has no identity for the cache.
    fs::create_directories(sb / "dir");
    // Opening a folder may fail here; only when it opens is its identity required to be refused.
    auto folder = files::ReadFile::open(sb / "dir");
    if (folder) {
        EXPECT_FALSE(folder->identity());
    }
}

// read_private_file answers the contents only for an owner-only regular file within the byte cap.
// The 2-byte file passes with cap 100 and is refused with cap 1; a missing path and a folder are
// refused too.
TEST(WindowsDigestCache, CacheFileIsReadOnlyWhenItIsOwnerOnly) {
    WinSandbox sb;
    ASSERT_EQ(platform::save_file_atomically(sb / "own.json", "{}", platform::Access::owner_only,
                                             platform::Existing::replace),
              0);
    EXPECT_EQ(platform::read_private_file(sb / "own.json", 100), std::optional<std::string>("{}"));
    EXPECT_FALSE(platform::read_private_file(sb / "own.json", 1));
    EXPECT_FALSE(platform::read_private_file(sb / "missing.json", 100));
    fs::create_directories(sb / "dir.json");
    EXPECT_FALSE(platform::read_private_file(sb / "dir.json", 100));
    // Everyone may read this one.
    const std::wstring path = (sb / "open.json").wstring();
    // A security descriptor with a null DACL grants everyone full access. CREATE_NEW makes the
    // call fail if the name already exists. The file then holds the same "{}" that passed above,
    // so only its access decides the refusal at the end.
    SECURITY_ATTRIBUTES everyone{sizeof everyone, nullptr, FALSE};
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));  // null DACL
    everyone.lpSecurityDescriptor = &sd;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &everyone, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, "{}", 2, &n, nullptr));
    ::CloseHandle(h);
    EXPECT_FALSE(platform::read_private_file(sb / "open.json", 100));
}

TEST(WindowsDigestCache, ScanThroughTheCacheMatchesAFullHash) {
    WinSandbox sb;
    const fs::path mods_folder = sb / "mods";
    const fs::path data = sb / "data";
    fs::create_directories(mods_folder);
    // The same list is passed twice to scan_mods_folder, and each entry matches the bytes written
    // next.
    const std::vector<mods::ModFile> files = {mod_file("A.pak", "alpha"), mod_file("B.pak", "bravo")};
    write(mods_folder / "A.pak", "alpha");
    write(mods_folder / "B.pak", "bravo");
    auto verdicts = [&](mods::DigestCache* cache) {
        auto scan = mods::scan_mods_folder(mods_folder, files, files, {}, cache);
        EXPECT_TRUE(scan) << (scan ? "" : scan.error());
        std::string out;
        if (!scan) return out;
        for (const auto& n : scan->verified) out += n + ",";
        for (const auto& e : scan->stale) out += "stale " + e.path.filename().string() + ",";
        return out;
    };
    {
        // Nothing is saved in the new data folder yet, so both files are hashed. save() stores
        // their identities for the next load.
        auto first = mods::DigestCache::load(data, mods_folder, true, ahead_ns);
        EXPECT_EQ(verdicts(&first), "A.pak,B.pak,");
        first.save();
    }
    {
        auto second = mods::DigestCache::load(data, mods_folder, true, ahead_ns);
        EXPECT_EQ(verdicts(&second), "A.pak,B.pak,");
        // Both files are unchanged since the first save, so both verdicts come from stored
        // entries.
        EXPECT_EQ(second.answered(), 2u);
        second.save();
    }
    ::Sleep(20);
    // The pause lets the write time move. "brave" has the same five bytes as "bravo", so the size
    // alone cannot show the change.
    write(mods_folder / "B.pak", "brave");  // same size, new bytes
    auto third = mods::DigestCache::load(data, mods_folder, true, ahead_ns);
    // A scan through the cache must give the same verdicts as one without it. B.pak is stale, and
    // only A.pak's identity still matches, so the cache answers just one.
    EXPECT_EQ(verdicts(&third), verdicts(nullptr));
    EXPECT_EQ(verdicts(nullptr), "A.pak,stale B.pak,");
    EXPECT_EQ(third.answered(), 1u);
}
