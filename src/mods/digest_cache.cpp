/*
 * Caches SHA-256 digests of the mods folder's files, keyed by plain file name and tied to the file
 * identity seen when each was hashed. load reads and parses the JSON cache file and keeps only
 * settled entries. digest answers from those entries or hashes through the same open handle and
 * records the result. save writes back only names digested since the load. One mutex guards the
 * entries, the seen set and the counters, so digest can run on several threads while hashing
 * itself happens outside the lock.
 */
#include "mods/digest_cache.h"

#include <chrono>

#include "base/json.h"
#include "base/path_text.h"
#include "base/sha256.h"
#include "platform/fs.h"

namespace tolvane::mods {

namespace fs = platform::files;

namespace {

// The default clock when load is given none.
std::int64_t system_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Settled: both times lie far enough before the hash began that a later write must
// show in them.
bool settled(const fs::FileIdentity& id, std::int64_t made_ns) {
    // With made_ns 10,000,000,000 and a 2,000,000,000 settle step, times up to 8,000,000,000 pass;
    // a file modified at 9,000,000,000 does not.
    return id.modified_ns <= made_ns - k_digest_settle_ns && id.changed_ns <= made_ns - k_digest_settle_ns;
}

// One name directly inside the mods folder, as a listing gives it.
bool plain_name(std::string_view name) {
    // Rejects separators, a drive colon, NUL, "." and "..", and names over 255 bytes, so a cached
    // name can never point outside the folder.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

// Uppercase is rejected, so only text in the form id_hex and to_hex write is accepted.
bool lower_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// High nibble first, giving 32 characters for the 16 bytes.
std::string id_hex(const std::array<std::uint8_t, 16>& id) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : id) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Does no checking of its own: callers must first pass lower_hex(hex, 32).
std::array<std::uint8_t, 16> id_from_hex(std::string_view hex) {
    std::array<std::uint8_t, 16> out{};
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(value(hex[2 * i]) * 16 + value(hex[2 * i + 1]));
    return out;
}

}  // namespace

Result<std::string> sha256_hex_of(fs::ReadFile& in) {
    Sha256 h;
    // The buffer is thread-local, so concurrent digest calls do not share it.
    static thread_local char buf[65536];
    for (;;) {
        // Reads until a zero-length read; a read error discards the partial hash.
        auto n = in.read(buf, sizeof buf);
        if (!n) return n.failure();
        if (*n == 0) break;
        h.update(std::string_view(buf, *n));
    }
    return to_hex(h.finish());
}

// Entries come out in name order. The folder is written so a parse for another folder rejects the
// file.
std::string digest_cache_text(const stdfs::path& mods_folder, const std::map<std::string, DigestCache::Entry>& entries) {
    Json files = Json::array();
    for (const auto& [name, e] : entries) {
        Json f = Json::object();
        f["name"] = name;
        f["volume"] = e.identity.volume;
        f["id"] = id_hex(e.identity.id);
        f["size"] = e.identity.size;
        f["modified"] = e.identity.modified_ns;
        f["changed"] = e.identity.changed_ns;
        f["made"] = e.made_ns;
        f["sha256"] = e.sha256;
        files.push_back(std::move(f));
    }
    Json doc = Json::object();
    doc["folder"] = path_to_utf8(mods_folder);
    doc["files"] = std::move(files);
    return dump_json(doc);
}

std::optional<std::map<std::string, DigestCache::Entry>> parse_digest_cache(std::string_view text,
                                                                           const stdfs::path& mods_folder) {
    // The parse is all or nothing: any bad field, extra entry or duplicate name rejects the whole
    // file.
    if (text.size() > k_digest_cache_max_bytes) return std::nullopt;
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto folder = doc->find("folder");
    const auto files = doc->find("files");
    if (folder == doc->end() || !folder->is_string() || files == doc->end() || !files->is_array()) return std::nullopt;
    // Compared as exact UTF-8 text, so a differently written path to the same folder is rejected.
    if (folder->get_ref<const std::string&>() != path_to_utf8(mods_folder)) return std::nullopt;
    if (files->size() > k_digest_cache_max_entries) return std::nullopt;
    std::map<std::string, DigestCache::Entry> out;
    for (const auto& f : *files) {
        if (!f.is_object()) return std::nullopt;
        auto text_of = [&](const char* key) -> const std::string* {
            auto it = f.find(key);
            return it != f.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        // Accepts only non-negative integers; -1 fails instead of wrapping.
        auto unsigned_of = [&](const char* key) -> std::optional<std::uint64_t> {
            auto it = f.find(key);
            if (it == f.end() || !it->is_number_integer()) return std::nullopt;
            if (it->is_number_unsigned()) return it->get<std::uint64_t>();
            const auto v = it->get<std::int64_t>();
            if (v < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v);
        };
        auto signed_of = [&](const char* key) -> std::optional<std::int64_t> {
            auto it = f.find(key);
            if (it == f.end() || !it->is_number_integer()) return std::nullopt;
            // Values above INT64_MAX fail instead of wrapping negative.
            if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
            return it->get<std::int64_t>();
        };
        const std::string* name = text_of("name");
        const std::string* id = text_of("id");
        const std::string* sha = text_of("sha256");
        const auto volume = unsigned_of("volume");
        const auto size = unsigned_of("size");
        const auto modified = signed_of("modified");
        const auto changed = signed_of("changed");
        const auto made = signed_of("made");
        if (!name || !plain_name(*name) || !id || !lower_hex(*id, 32) || !sha || !lower_hex(*sha, 64) || !volume ||
            !size || !modified || !changed || !made)
            return std::nullopt;
        DigestCache::Entry e;
        e.identity.volume = *volume;
        e.identity.id = id_from_hex(*id);
        e.identity.size = *size;
        e.identity.modified_ns = *modified;
        e.identity.changed_ns = *changed;
        e.made_ns = *made;
        e.sha256 = *sha;
        if (!out.emplace(*name, std::move(e)).second) return std::nullopt;
    }
    return out;
}

DigestCache::DigestCache(stdfs::path file, stdfs::path mods_folder, bool consult, Clock clock)
    : m_file(std::move(file)),
      m_mods_folder(std::move(mods_folder)),
      m_consult(consult),
      m_clock(clock ? std::move(clock) : Clock(system_now_ns)) {}

// A mutex cannot move, so the new object gets a fresh one. The source is read without its lock and
// must not be in use elsewhere.
DigestCache::DigestCache(DigestCache&& o) noexcept
    : m_file(std::move(o.m_file)),
      m_mods_folder(std::move(o.m_mods_folder)),
      m_consult(o.m_consult),
      m_clock(std::move(o.m_clock)),
      m_entries(std::move(o.m_entries)),
      m_seen(std::move(o.m_seen)),
      m_on_disk(std::move(o.m_on_disk)),
      m_answered(o.m_answered),
      m_hashed(o.m_hashed) {}

DigestCache DigestCache::load(const stdfs::path& local_data_dir, const stdfs::path& mods_folder, bool consult,
                              Clock clock) {
    // An empty data folder leaves m_file empty, so save and forget then touch no file.
    DigestCache cache(local_data_dir.empty() ? stdfs::path() : local_data_dir / path_from_utf8(k_digest_cache_file), mods_folder,
                      consult, std::move(clock));
    // Without consulting, m_on_disk stays unknown, so the next save always writes.
    if (!consult || cache.m_file.empty()) return cache;
    auto text = platform::read_private_file(cache.m_file, k_digest_cache_max_bytes);
    if (!text) return cache;
    auto entries = parse_digest_cache(*text, mods_folder);
    if (!entries) return cache;
    // Remembered so save can skip writing identical text.
    cache.m_on_disk = std::move(*text);
    for (auto& [name, e] : *entries)
        if (settled(e.identity, e.made_ns)) cache.m_entries.emplace(name, std::move(e));
    return cache;
}

// Compares every file with every entry. Consulting is only ever switched off here, never back on.
void DigestCache::check_manifest(const std::vector<ModFile>& files) {
    std::lock_guard l(m_mutex);
    for (const auto& f : files)
        for (const auto& [name, e] : m_entries)
            if (e.sha256 == f.sha256 && e.identity.size != f.size) m_consult = false;
}

Result<std::string> DigestCache::digest(const stdfs::path& path) {
    auto in = fs::ReadFile::open(path);
    if (!in) return in.failure();
    const std::string name = path_to_utf8(path.filename());
    // Only names directly inside the folder this cache belongs to are kept or answered.
    const bool ours = path.parent_path() == m_mods_folder && plain_name(name);
    // The identity comes from the open handle, so the file checked is the file then hashed.
    const auto before = in->identity();
    if (ours && before) {
        std::lock_guard l(m_mutex);
        if (m_consult) {
            auto it = m_entries.find(name);
            // Answers only when every identity field matches and the times were settled before
            // that earlier hash began.
            if (it != m_entries.end() && it->second.identity == *before && settled(*before, it->second.made_ns)) {
                m_seen.insert(name);
                ++m_answered;
                return it->second.sha256;
            }
        }
    }
    // Taken before reading, so a write during the hash lies after it and fails the settle test
    // later.
    const std::int64_t began = m_clock();
    auto digest = sha256_hex_of(*in);
    if (!digest) return digest;
    const auto after = in->identity();
    // The lock is not held while hashing, so threads hash in parallel. Two threads hashing the
    // same name both store a result and the last one wins.
    std::lock_guard l(m_mutex);
    ++m_hashed;
    // Files outside the folder are counted but never recorded.
    if (!ours) return digest;
    m_seen.insert(name);
    // Kept only when nothing moved while it was read and the file had settled before.
    if (before && after && *before == *after && settled(*before, began))
        m_entries[name] = Entry{*before, *digest, began};
    else
        m_entries.erase(name);
    return digest;
}

// Callers must hold m_mutex. Only names seen since the load are kept, at most 256, taken in name
// order.
std::string DigestCache::serialise() const {
    std::map<std::string, Entry> kept;
    for (const auto& [name, e] : m_entries) {
        if (kept.size() == k_digest_cache_max_entries) break;
        if (m_seen.contains(name)) kept.emplace(name, e);
    }
    return digest_cache_text(m_mods_folder, kept);
}

void DigestCache::save() {
    std::string text;
    {
        std::lock_guard l(m_mutex);
        text = serialise();
    }
    // A missing file path, oversized text or text identical to the last known file means no write.
    if (m_file.empty() || text.size() > k_digest_cache_max_bytes || text == m_on_disk) return;
    // Cleared before writing, so a failed save leaves the file's content unknown and the next save
    // tries again.
    m_on_disk.reset();
    if (!fs::create_directories(m_file.parent_path())) return;
    if (platform::save_file_atomically(m_file, text, platform::Access::owner_only, platform::Existing::replace) == 0)
        m_on_disk = std::move(text);
}

// Returns true when the file is removed or already absent; clearing m_on_disk makes a later save
// write again.
bool DigestCache::forget() {
    m_on_disk.reset();
    if (m_file.empty() || fs::remove_file(m_file)) return true;
    return fs::metadata_nofollow(m_file).not_found;
}

std::size_t DigestCache::answered() const {
    // Locked because digest updates the counters from other threads.
    std::lock_guard l(m_mutex);
    return m_answered;
}

std::size_t DigestCache::hashed() const {
    std::lock_guard l(m_mutex);
    return m_hashed;
}

}  // namespace tolvane::mods
