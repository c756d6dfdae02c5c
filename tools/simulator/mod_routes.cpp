/*
 * Builds the simulator's mod catalog, either from a fixed demo set of generated bytes or from a
 * folder with optional catalog.json metadata. add hashes every file, so manifest_json and
 * file_body agree on each file's sha256 and name. SimQueue keeps an ordered list of session tokens
 * behind a mutex. enroll, leave and status take the lock first and then use place, which does no
 * locking of its own.
 */
#include "mod_routes.h"

#include <algorithm>
#include <fstream>

#include "mods/manifest.h"
#include "mods/scan.h"
#include "base/sha256.h"

namespace tolvane::sim {

namespace {

// A xorshift step (shifts 13, 17, 5) per byte, keeping the low 8 bits of the state. The output
// depends only on the seed, so demo files and their hashes are the same on every run.
std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Returns obj[group][id] only when the group is an object and the member is a string. Anything
// else yields nullopt, so malformed metadata only drops that text.
std::optional<std::string> member_text(const Json& obj, const char* group, const std::string& id) {
    auto g = obj.find(group);
    if (g == obj.end() || !g->is_object()) return std::nullopt;
    auto v = g->find(id);
    if (v == g->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

void ModCatalog::add(SimModFile f) {
    // The hash is always recomputed from the bytes, replacing any sha256 the caller set.
    f.sha256 = sha256_hex(f.bytes);
    m_files.push_back(std::move(f));
}

ModCatalog ModCatalog::demo() {
    ModCatalog c;
    // The sizes are 6 MiB, 64 KiB, 2 MiB and 1 MiB. Each file has its own seed, so contents and
    // hashes differ. Field order is name, bytes, optional, title, description, sha256; the last is
    // left empty for add to fill.
    c.add({"Tolvane_Core.pak", pseudo_random_bytes(6u << 20, 1), false, std::nullopt, std::nullopt, {}});
    c.add({"Robes_Gryffin.utoc", pseudo_random_bytes(64u << 10, 2), true, "ชุดคลุมบ้านสีแดง",
           "เปลี่ยนชุดคลุมนักเรียนเป็นสีประจำบ้าน", {}});
    c.add({"Robes_Gryffin.ucas", pseudo_random_bytes(2u << 20, 3), true, std::nullopt, std::nullopt, {}});
    c.add({"Night_Sky.pak", pseudo_random_bytes(1u << 20, 4), true, "ท้องฟ้ายามค่ำ", std::nullopt, {}});
    return c;
}

Result<ModCatalog> ModCatalog::from_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    Json meta = Json::object();
    // A missing catalog.json leaves meta as an empty object. A file that is present but is not a
    // JSON object fails the whole load.
    if (std::ifstream in(folder / "catalog.json", std::ios::binary); in) {
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto parsed = parse_json(text);
        if (!parsed || !parsed->is_object()) return fail("catalog.json is not a JSON object");
        meta = *parsed;
    }
    std::vector<std::string> optional_ids;
    // Entries in "optional" that are not strings are ignored.
    if (auto o = meta.find("optional"); o != meta.end() && o->is_array())
        for (const auto& id : *o)
            if (id.is_string()) optional_ids.push_back(id.get<std::string>());

    std::vector<std::filesystem::path> paths;
    // The error_code form of the iterator ends the loop on error instead of throwing; the error is
    // reported just after.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.is_regular_file() && mods::is_valid_mod_file_name(e.path().filename().string())) paths.push_back(e.path());
    if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
    // Sorting fixes the manifest order whatever order the directory listing returns.
    std::sort(paths.begin(), paths.end());

    ModCatalog c;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        SimModFile f;
        f.name = p.filename().string();
        f.bytes.assign((std::istreambuf_iterator<char>(in)), {});
        // Empty files, including ones that could not be read, are skipped.
        if (f.bytes.empty()) continue;  // a manifest cannot name an empty file
        // Metadata is looked up by the mod id of the file name, not by the file name itself.
        const std::string id = mods::mod_id(f.name);
        f.optional = std::find(optional_ids.begin(), optional_ids.end(), id) != optional_ids.end();
        f.title = member_text(meta, "titles", id);
        f.description = member_text(meta, "descriptions", id);
        c.add(std::move(f));
    }
    return c;
}

std::string ModCatalog::manifest_json() const {
    Json files = Json::array();
    for (const auto& f : m_files) {
        Json j = Json::object();
        j["name"] = f.name;
        j["sha256"] = f.sha256;
        // Byte count of the body served at the file's route.
        j["size"] = f.bytes.size();
        j["optional"] = f.optional;
        if (f.title) j["title"] = *f.title;
        if (f.description) j["description"] = *f.description;
        files.push_back(std::move(j));
    }
    Json m = Json::object();
    m["version"] = 1;
    m["files"] = std::move(files);
    return dump_json(m);
}

// Splits "/api/mods/files/<sha>/<name>" at the first slash after the prefix. Everything after that
// slash is the name, and both the hash and the name must match one file.
std::optional<std::string> ModCatalog::file_body(std::string_view path) const {
    constexpr std::string_view prefix = "/api/mods/files/";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto sha = path.substr(0, slash);
    const auto name = path.substr(slash + 1);
    for (const auto& f : m_files)
        if (f.sha256 == sha && f.name == name) return f.bytes;
    return std::nullopt;
}

// Callers must hold m_mutex. Positions count from 1: with the queue [a, b, c], b is at position 2
// and "waiting", while a is "ready".
Json SimQueue::place(const std::string& token) const {
    auto it = std::find(m_waiting.begin(), m_waiting.end(), token);
    if (it == m_waiting.end()) return Json::parse(R"({"state":"idle"})");
    const auto position = static_cast<std::uint64_t>(it - m_waiting.begin()) + 1;
    Json j = Json::object();
    j["state"] = position == 1 ? "ready" : "waiting";
    j["position"] = position;
    return j;
}

Json SimQueue::enroll(const std::string& token) {
    std::lock_guard l(m_mutex);
    // Enrolling again does not add a duplicate, so the token keeps its current place.
    if (std::find(m_waiting.begin(), m_waiting.end(), token) == m_waiting.end()) m_waiting.push_back(token);
    Json j = place(token);
    // The enroll answer always shows the queue first; "ready" comes with the next status.
    j["state"] = "waiting";
    return j;
}

Json SimQueue::leave(const std::string& token) {
    std::lock_guard l(m_mutex);
    // Erase-remove drops every copy of the token; an unknown token changes nothing and still gets
    // "idle".
    m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), token), m_waiting.end());
    return Json::parse(R"({"state":"idle"})");
}

Json SimQueue::status(const std::string& token) const {
    std::lock_guard l(m_mutex);
    return place(token);
}

}  // namespace tolvane::sim
