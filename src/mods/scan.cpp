/*
 * Classifies the contents of the mods folder against the manifest: selected files whose size and
 * SHA-256 match are verified, other manifest-named files are stale, and everything else is
 * foreign. Hashing is spread over a thread pool, and the results are then consumed in listing
 * order. It also builds the run-numbered names for temporary downloads and rollback folders, and
 * DownloadedFile removes its temporary file unless ownership has been moved away.
 */
#include "mods/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/path_text.h"
#include "base/sha256.h"
#include "base/text.h"
#include "mods/digest_cache.h"
#include "platform/files.h"

namespace tolvane::mods {

namespace fs = platform::files;

namespace {

constexpr const char* k_folder_redirected = "โฟลเดอร์ม็อดชี้ไปยังตำแหน่งอื่น หรือเปิดไม่ได้";

// ASCII case is ignored, and the first match in the list wins.
const ModFile* find_by_name(const std::vector<ModFile>& files, std::string_view name) {
    for (const auto& f : files)
        if (equals_ignoring_ascii_case(f.name, name)) return &f;
    return nullptr;
}

std::string check_failed(const std::string& name) { return "ตรวจไฟล์ " + name + " ไม่สำเร็จ"; }

}  // namespace

RunId take_run_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before the epoch yields run 0 instead of a wrapped value.
    return ns < 0 ? 0 : static_cast<RunId>(ns);
}

// Plain decimal with no sign or padding: 305 pushes 5, 0, 3 and the reversal gives "305".
std::string run_id_text(RunId id) {
    if (id == 0) return "0";
    std::string out;
    while (id > 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(id % 10)));
        id /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

bool is_run_number(std::string_view s) {
    // An optional leading "+" and leading zeros are accepted; anything else that is not a digit,
    // or a value that exceeds the RunId range, is rejected.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    RunId value = 0;
    const RunId max = ~RunId{0};
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // The overflow test runs before multiplying, so value*10+digit can never wrap.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

stdfs::path temporary_download_path(const stdfs::path& mods_folder, const ModFile& f, RunId run) {
    // The leading dot and the run suffix keep the file apart from real mod names: "a.pak" in run 7
    // becomes ".a.pak-7.download".
    return mods_folder / path_from_utf8("." + f.name + "-" + run_id_text(run) + ".download");
}

stdfs::path rollback_folder_path(const stdfs::path& mods_folder, RunId run) {
    return mods_folder / path_from_utf8(std::string(k_rollback_prefix) + run_id_text(run));
}

namespace {

using Digests = std::map<stdfs::path, Result<std::string>>;

Result<std::string> digest_of(const stdfs::path& p, DigestCache* cache) {
    return cache ? cache->digest(p) : sha256_file_hex(p);
}

// Files are independent, so they are hashed on a small pool sized to the cores; the scan
// then reads the digests in the listing's order, so results and errors stay as they were.
Digests hash_files(const std::vector<stdfs::path>& paths, DigestCache* cache) {
    std::vector<std::optional<Result<std::string>>> out(paths.size());
    std::atomic<std::size_t> next{0};
    // Each worker claims the next unclaimed index from the atomic counter, so every slot is
    // written by exactly one thread.
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) out[i] = digest_of(paths[i], cache);
    };
    // hardware_concurrency may report 0, so at least 1 is used; with n paths at most min(cores, n)
    // − 1 helpers start, plus this thread.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < std::min(cores, paths.size()); ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break;  // fewer helpers; this thread still does the rest
        }
    }
    work();
    // After the join every slot has been filled, since the shared loop ends only once the counter
    // passes the last index, so dereferencing each optional below is sound.
    for (auto& t : pool) t.join();
    Digests digests;
    for (std::size_t i = 0; i < paths.size(); ++i) digests.emplace(paths[i], std::move(*out[i]));
    return digests;
}

}  // namespace

Result<ModScan> scan_mods_folder(const stdfs::path& mods_folder, const std::vector<ModFile>& selected,
                                 const std::vector<ModFile>& all_files, const std::vector<stdfs::path>& ignore,
                                 DigestCache* cache) {
    // A missing folder gives an empty scan. Because metadata does not follow links, a link in
    // place of the folder fails the directory test, and the canonical check catches a redirected
    // path above it.
    auto own = fs::metadata_nofollow(mods_folder);
    if (own.not_found) return ModScan{};
    if (!own.metadata || own.metadata->kind != fs::Kind::directory) return fail(k_folder_redirected);
    auto canon = fs::canonical(mods_folder);
    if (!canon || !fs::same_final_path(*canon, mods_folder)) return fail(k_folder_redirected);

    auto listing = fs::list_directory(mods_folder);
    if (listing.open_failed) return fail("อ่านโฟลเดอร์ม็อดไม่ได้");
    if (listing.read_failed) return fail("อ่านไฟล์ม็อดไม่ได้");

    // Files whose size already matches their manifest entry are the ones to hash.
    std::vector<stdfs::path> to_hash;
    for (const auto& e : listing.entries) {
        const stdfs::path path = mods_folder / path_from_utf8(e.name);
        if (e.directory_like() || std::find(ignore.begin(), ignore.end(), path) != ignore.end()) continue;
        const ModFile* sel = find_by_name(selected, e.name);
        if (!sel) continue;
        auto m = fs::metadata_nofollow(path);
        if (m.metadata && m.metadata->kind == fs::Kind::file && m.metadata->size == sel->size) to_hash.push_back(path);
    }
    const Digests digests = hash_files(to_hash, cache);

    ModScan scan;
    for (const auto& e : listing.entries) {
        const stdfs::path path = mods_folder / path_from_utf8(e.name);
        if (std::find(ignore.begin(), ignore.end(), path) != ignore.end()) continue;
        std::string_view name = e.name;
        // A leftover rollback folder from an earlier run stops the whole scan and must be dealt
        // with first; entries on the ignore list are exempt.
        if (name.starts_with(k_rollback_prefix) && is_run_number(name.substr(k_rollback_prefix.size())))
            return fail("พบไฟล์พักจากการติดตั้งก่อนหน้า ตรวจที่ " + path_to_utf8(path) + " ก่อนเข้าคิว");
        const bool dir_like = e.directory_like();
        if (!dir_like) {
            if (const ModFile* sel = find_by_name(selected, name)) {
                auto m = fs::metadata_nofollow(path);
                bool verified = false;
                if (!m.not_found) {
                    // A directory, link or reparse point under a selected name, or unreadable
                    // metadata, is an error and is not treated as stale.
                    if (!m.metadata || m.metadata->kind == fs::Kind::directory || m.metadata->is_reparse())
                        return fail(check_failed(sel->name));
                    if (m.metadata->size == sel->size) {
                        auto known = digests.find(path);
                        // The entry can be missing from the precomputed digests if its metadata
                        // changed between the two passes, so it is hashed here instead.
                        auto digest = known != digests.end() ? known->second : digest_of(path, cache);
                        if (!digest) return fail(check_failed(sel->name));
                        verified = *digest == sel->sha256;
                    }
                }
                // The verified set records the manifest's spelling of the name, not the spelling
                // on disk.
                if (verified) {
                    scan.verified.insert(sel->name);
                    continue;
                }
            }
            // A file named in the manifest that was not verified (wrong size, wrong digest,
            // vanished, or not selected) is stale; directories and unknown names are foreign.
            if (find_by_name(all_files, name)) {
                scan.stale.push_back({path, false});
                continue;
            }
        }
        scan.foreign.push_back({path, dir_like});
    }
    return scan;
}

Result<std::string> sha256_file_hex(const stdfs::path& p) {
    auto in = fs::ReadFile::open(p);
    if (!in) return in.failure();
    return sha256_hex_of(*in);
}

// The source's temporary path is emptied, so its destructor no longer deletes the file now owned
// here.
DownloadedFile::DownloadedFile(DownloadedFile&& o) noexcept
    : m_temporary(std::exchange(o.m_temporary, {})), m_final(std::move(o.m_final)) {}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& o) noexcept {
    if (this != &o) {
        // The file this object currently holds is removed before it takes over the other's.
        discard();
        m_temporary = std::exchange(o.m_temporary, {});
        m_final = std::move(o.m_final);
    }
    return *this;
}

DownloadedFile::~DownloadedFile() { discard(); }

void DownloadedFile::discard() {
    if (m_temporary.empty()) return;
    // Errors ignored: after the rename into place the path is already gone.
    (void)fs::remove_file(m_temporary);
    // Clearing the path makes repeated calls, and the later destructor, do nothing.
    m_temporary.clear();
}

}  // namespace tolvane::mods
