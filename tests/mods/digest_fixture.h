#pragma once
// A mods folder for the digest-cache tests: verified, stale and absent files, the
// scan's verdicts as plain names, and a forged cache entry. No test framework here: the
// crash-test child program uses it too.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "mods/digest_cache.h"
#include "mods/mod_fixture.h"
#include "mods/scan.h"
#include "platform/fs.h"

namespace tolvane::test {

// Clocks for the cache: files written by a test are seconds old at most, so a clock
// running ahead lets their digests settle without waiting.
inline std::int64_t clock_ahead_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           10'000'000'000LL;
}

struct DigestWorld {
    explicit DigestWorld(const stdfs::path& root) : layout(root) {
        files = {mod_file("A.pak", a), mod_file("B.ucas", b), mod_file("C.pak", c_right), mod_file("D.pak", "absent")};
    }
    void build() const {
        write_bytes(layout.mods / "A.pak", a);
        write_bytes(layout.mods / "B.ucas", b);
        write_bytes(layout.mods / "C.pak", c_wrong);  // right size, wrong bytes: stale
        write_bytes(layout.mods / "notes.txt", "foreign");
    }
    stdfs::path cache_file() const { return layout.local_data / mods::k_digest_cache_file; }

    GameLayout layout;
    std::vector<mods::ModFile> files;
    std::string a = std::string(70'000, 'a') + "end of A";
    std::string b = "B bytes";
    std::string c_right = "CCCCCCCCCC";
    std::string c_wrong = "CCCCCCCCCX";
};

// A scan's verdicts as one comparable text: "verified|stale|foreign".
inline std::string verdicts(const Result<mods::ModScan>& scan) {
    if (!scan) return "error " + scan.error();
    auto names = [](const std::vector<mods::ScanEntry>& v) {
        std::set<std::string> out;
        for (const auto& e : v) out.insert(e.path.filename().string() + (e.directory_like ? "/" : ""));
        std::string s;
        for (const auto& n : out) s += n + ",";
        return s;
    };
    std::string verified;
    for (const auto& n : scan->verified) verified += n + ",";
    return verified + "|" + names(scan->stale) + "|" + names(scan->foreign);
}

// A cache text claiming that `file`, as it is now, has `claimed` as digest.
inline std::string forged_cache(const stdfs::path& mods_folder, const stdfs::path& file, const std::string& claimed) {
    auto in = platform::files::ReadFile::open(file);
    if (!in) return {};
    auto id = in->identity();
    if (!id) return {};
    std::map<std::string, mods::DigestCache::Entry> entries;
    entries[file.filename().string()] = {*id, claimed, clock_ahead_ns()};
    return mods::digest_cache_text(mods_folder, entries);
}

}  // namespace tolvane::test
