#pragma once
// Digests of the mods folder's files from earlier syncs, so an unchanged folder is not
// read again at every queue. An entry answers only while the file, opened by the scan,
// still has exactly the identity the system reported when it was hashed; anything else
// is hashed again. Doubt of any kind (a requested full check, a failed or interrupted
// install, a manifest at odds with an entry, a cache file that is not plainly ours)
// means hashing everything, so the verdicts are always those of a full hash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mods/manifest.h"
#include "platform/files.h"

namespace tolvane::mods {

namespace stdfs = std::filesystem;

inline constexpr const char* k_digest_cache_file = "mod-digests.json";
inline constexpr std::size_t k_digest_cache_max_entries = 256;
inline constexpr std::size_t k_digest_cache_max_bytes = 128 * 1024;
// File times are kept at coarse steps on some file systems: a write in the same step as
// the hash would leave them unchanged, so an entry answers only for a file whose times
// lie this far before the moment its hash began.
inline constexpr std::int64_t k_digest_settle_ns = 2'000'000'000;

class DigestCache {
public:
    // Nanoseconds since 1970.
    using Clock = std::function<std::int64_t()>;

    struct Entry {
        platform::files::FileIdentity identity;
        std::string sha256;
        std::int64_t made_ns = 0;  // when its hash began
    };

    // The cache file in `local_data_dir` for `mods_folder`. A file that is missing,
    // unreadable, not this user's alone, a link, too large, malformed or written for
    // another folder gives an empty cache (and is replaced by the next save). With
    // `consult` false nothing is taken from it this sync; what is hashed is still kept.
    // An empty `local_data_dir` keeps no file at all.
    static DigestCache load(const stdfs::path& local_data_dir, const stdfs::path& mods_folder, bool consult,
                            Clock clock = {});

    // A cached digest equal to a manifest file's but with another size means the cache
    // or the manifest cannot be trusted: nothing is taken from the cache this sync.
    void check_manifest(const std::vector<ModFile>& files);

    // The SHA-256 (lowercase hex) of the file at `path`, inside the mods folder, through
    // one open handle: from the cache when the handle's identity matches its entry,
    // otherwise read and hashed. Failures are those of opening and reading the file.
    // Safe to call from several threads at once.
    Result<std::string> digest(const stdfs::path& path);

    // Writes the entries of the files digested since the load (one atomic save,
    // owner-only), unless the file already says exactly that. Errors are ignored: the
    // cache only saves time.
    void save();
    // Removes the cache file before the install changes the folder, so a failed or
    // interrupted install leaves nothing to trust. False when it stays behind.
    bool forget();

    bool consulting() const { return m_consult; }
    // Files answered from the cache and files read, since the load.
    std::size_t answered() const;
    std::size_t hashed() const;

    DigestCache(DigestCache&& o) noexcept;
    DigestCache& operator=(DigestCache&&) = delete;

private:
    DigestCache(stdfs::path file, stdfs::path mods_folder, bool consult, Clock clock);
    std::string serialise() const;

    stdfs::path m_file;
    stdfs::path m_mods_folder;
    bool m_consult = true;
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;  // by the name in the folder
    std::set<std::string> m_seen;            // names digested since the load
    std::optional<std::string> m_on_disk;    // the file's text, when known
    std::size_t m_answered = 0;
    std::size_t m_hashed = 0;
};

// Reads an open file to its end: 64 lowercase hexadecimal characters of its SHA-256.
Result<std::string> sha256_hex_of(platform::files::ReadFile& in);

// Parsing and writing the cache file, for the file's own checks.
std::string digest_cache_text(const stdfs::path& mods_folder, const std::map<std::string, DigestCache::Entry>& entries);
// nullopt when the text is not a well-formed cache for `mods_folder` within the caps.
std::optional<std::map<std::string, DigestCache::Entry>> parse_digest_cache(std::string_view text,
                                                                           const stdfs::path& mods_folder);

}  // namespace tolvane::mods
