/*
 * Parses and validates the server's mod manifest, fetches it over HTTP, and stores the player's
 * opt-outs as a JSON array in the config folder. parse_manifest checks only the JSON shape and
 * types, and validate_manifest then applies the rules for names, sizes, digests, file count and
 * IoStore pairs; fetch_manifest runs both, in that order. Opt-outs are keyed by mod id, so
 * select_mod_files and build_mod_choices treat all files of one mod as a single choice.
 */
#include "mods/manifest.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "base/path_text.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "server/url.h"

namespace tolvane::mods {

namespace fs = platform::files;

namespace {

constexpr const char* k_bad_format = "รูปแบบรายการม็อดไม่ถูกต้อง";
constexpr const char* k_invalid = "รายการม็อดไม่ผ่านการตรวจสอบ";
constexpr const char* k_iostore = "รายการม็อดมีไฟล์ IoStore ไม่ครบชุด";
constexpr const char* k_read_choices = "อ่านตัวเลือกม็อดไม่ได้";
// At most 64 plain ids of a few dozen bytes each; anything larger is not ours.
constexpr std::size_t k_opt_outs_cap = 64 * 1024;
// 64 entries with generous titles and descriptions stay far below this.
constexpr std::size_t k_manifest_cap = 1024 * 1024;
constexpr const char* k_bad_choices = "ตัวเลือกม็อดไม่ถูกต้อง";
constexpr const char* k_save_choices = "บันทึกตัวเลือกม็อดไม่ได้";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A stem or an opt-out id: 1 to 73 characters, a letter or digit first, then letters,
// digits, "_" and "-".
bool is_plain_id(std::string_view s) {
    // The first character must be a letter or digit, so ids such as "-x" or "_x" are rejected even
    // though later characters may be "_" or "-".
    if (s.empty() || s.size() > 73 || !is_ascii_alnum(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// The text after the last dot, or empty when there is no dot; "a.utoc" gives "utoc".
std::string_view extension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// A missing or null key leaves `out` untouched and counts as success; only a present non-string
// value fails.
bool get_optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

// A name with no dot is its own id; "mod.pak" and "mod.utoc" both give "mod".
std::string mod_id(std::string_view name) {
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

Result<Manifest> parse_manifest(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return fail(k_bad_format);
    const Json& j = *doc;
    auto version = j.find("version");
    auto files = j.find("files");
    if (version == j.end() || files == j.end()) return fail(k_bad_format);
    // Versions above the 32-bit range are rejected here so that the narrowing cast below cannot
    // wrap; the accepted value is checked later by validate_manifest.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail(k_bad_format);
    if (!files->is_array()) return fail(k_bad_format);
    Manifest m;
    m.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    for (const auto& f : *files) {
        if (!f.is_object()) return fail(k_bad_format);
        // Any key outside the six known ones rejects the whole manifest.
        for (const auto& [key, _] : f.items()) {
            if (key != "name" && key != "sha256" && key != "size" && key != "optional" && key != "title" &&
                key != "description")
                return fail(k_bad_format);
        }
        ModFile mf;
        auto name = f.find("name");
        auto sha = f.find("sha256");
        auto size = f.find("size");
        if (name == f.end() || !name->is_string()) return fail(k_bad_format);
        if (sha == f.end() || !sha->is_string()) return fail(k_bad_format);
        if (size == f.end() || !size->is_number_unsigned()) return fail(k_bad_format);
        mf.name = name->get<std::string>();
        mf.sha256 = sha->get<std::string>();
        mf.size = size->get<std::uint64_t>();
        // When "optional" is absent the entry stays required.
        if (auto opt = f.find("optional"); opt != f.end()) {
            if (!opt->is_boolean()) return fail(k_bad_format);
            mf.optional = opt->get<bool>();
        }
        if (!get_optional_text(f, "title", mf.title) || !get_optional_text(f, "description", mf.description))
            return fail(k_bad_format);
        m.files.push_back(std::move(mf));
    }
    return m;
}

bool is_valid_mod_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view stem = name.substr(0, dot);
    std::string_view ext = name.substr(dot + 1);
    if (!is_plain_id(stem)) return false;
    // The extension check is case-sensitive, so "mod.PAK" is rejected.
    if (ext != "pak" && ext != "utoc" && ext != "ucas") return false;
    std::string lower = ascii_lower(stem);
    // These are the reserved Windows device names, compared without case, so "Con.pak" and
    // "lpt3.pak" are rejected while "com10.pak" passes because its stem has five characters.
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return false;
    if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
        lower[3] <= '9')
        return false;
    return true;
}

Status validate_manifest(const Manifest& m) {
    // Only version 1 and at most 64 files are accepted.
    if (m.version != 1 || m.files.size() > 64) return fail(k_invalid);
    std::set<std::string> lower_names;
    std::map<std::string, bool> optional_by_id;
    for (const auto& f : m.files) {
        if (!is_valid_mod_file_name(f.name)) return fail(k_invalid);
        // Names must be unique ignoring ASCII case, so "A.pak" and "a.pak" cannot both appear.
        if (!lower_names.insert(ascii_lower(f.name)).second) return fail(k_invalid);
        auto [it, inserted] = optional_by_id.emplace(mod_id(f.name), f.optional);
        // All files of one mod must agree on "optional"; otherwise one opt-out would drop only
        // part of a mod.
        if (!inserted && it->second != f.optional) return fail(k_invalid);
        // The size must be between 1 byte and 2 GiB (2,147,483,648 bytes) inclusive.
        if (f.size < 1 || f.size > 2'147'483'648ULL) return fail(k_invalid);
        // The digest must be exactly 64 lowercase hex characters; uppercase digits fail.
        if (f.sha256.size() != 64 ||
            !std::all_of(f.sha256.begin(), f.sha256.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return fail(k_invalid);
    }
    // Each .utoc or .ucas file needs both a .utoc and a .ucas with the same id: "m.utoc" alone
    // fails with k_iostore, while a .pak on its own needs no partner. The nested loop is bounded
    // by the 64-file limit.
    for (const auto& f : m.files) {
        auto ext = extension(f.name);
        if (ext != "utoc" && ext != "ucas") continue;
        std::string id = mod_id(f.name);
        bool utoc = false, ucas = false;
        for (const auto& g : m.files) {
            if (mod_id(g.name) != id) continue;
            utoc = utoc || extension(g.name) == "utoc";
            ucas = ucas || extension(g.name) == "ucas";
        }
        if (!utoc || !ucas) return fail(k_iostore);
    }
    return {};
}

std::optional<std::string> join_origin(std::string_view origin, std::string_view path) {
    auto base = parse_url(origin);
    // Only a bare origin is a base: no path, query, credentials or fragment to inherit.
    if (!base || base->origin() != origin) return std::nullopt;
    auto url = parse_url(path, &*base);
    if (!url) return std::nullopt;
    return url->href();
}

Result<Manifest> fetch_manifest(const std::string& origin, HttpClient& http) {
    auto url = join_origin(origin, "/api/mods/v2");
    if (!url) return fail("ปลายทางรายการม็อดไม่ถูกต้อง");
    HttpRequest req;
    req.method = "GET";
    req.url = *url;
    req.max_body = k_manifest_cap;
    int answered_status = 0;
    // The status is recorded as soon as headers arrive, so it is still known when the body
    // transfer fails afterwards; returning true lets the transfer continue.
    req.on_headers = [&answered_status](int status, std::optional<std::uint64_t>) {
        answered_status = status;
        return true;
    };
    auto res = http.send(req);
    // A body that broke off or passed the cap after a success status is a bad manifest.
    if (!res && answered_status >= 200 && answered_status <= 299) return fail(k_bad_format);
    // Here the send failed before any 2xx status arrived, or the server answered outside 200–299.
    if (!res || res.response().status < 200 || res.response().status > 299)
        return fail("อ่านรายการม็อดจากเซิร์ฟเวอร์ไม่สำเร็จ");
    auto manifest = parse_manifest(res.response().body);
    if (!manifest) return manifest.failure();
    auto valid = validate_manifest(*manifest);
    if (!valid) return valid.failure();
    return manifest;
}

std::vector<ModFile> select_mod_files(const std::vector<ModFile>& files, const OptOuts& opt_outs) {
    std::vector<ModFile> out;
    // Required files are always kept; an optional file is dropped only when its mod id is opted
    // out.
    for (const auto& f : files)
        if (!f.optional || !opt_outs.contains(mod_id(f.name))) out.push_back(f);
    return out;
}

Result<OptOuts> read_opt_outs(const std::filesystem::path& config_dir) {
    const auto path = config_dir / "mod-opt-outs.json"_path;
    // Capped and non-blocking: a FIFO or a huge file under this name must not hang or
    // exhaust the command that holds the mod-operation lock.
    auto bytes = platform::read_file_capped(path, k_opt_outs_cap);
    // Only a path that does not exist at all, not following links, means "no opt-outs yet"; any
    // other read failure, including an over-cap file, is an error.
    if (!bytes) {
        std::error_code ec;
        if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
            return OptOuts{};
        return fail(k_read_choices);
    }
    auto doc = parse_json(*bytes);
    if (!doc || !doc->is_array()) return fail(k_read_choices);
    OptOuts out;
    // Entries are not checked as plain ids here, and duplicates collapse in the set.
    for (const auto& e : *doc) {
        if (!e.is_string()) return fail(k_read_choices);
        out.insert(e.get<std::string>());
    }
    return out;
}

Status write_opt_outs(const std::filesystem::path& config_dir, const std::vector<std::string>& ids) {
    // The same limits as the manifest apply: at most 64 ids, each a plain id, so nothing
    // unexpected is ever written.
    if (ids.size() > 64 || !std::all_of(ids.begin(), ids.end(), [](const std::string& s) { return is_plain_id(s); }))
        return fail(k_bad_choices);
    Json arr = Json::array();
    for (const auto& id : ids) arr.push_back(id);
    // The config folder may not exist yet on the first save.
    if (!fs::create_directories(config_dir)) return fail(k_save_choices);
    if (platform::replace_file_contents(config_dir / "mod-opt-outs.json"_path, dump_json(arr)) != 0)
        return fail(k_save_choices);
    return {};
}

// The map both removes duplicates and sorts by id; the first file of a mod supplies the title and
// description, and later files of the same mod are skipped.
Json build_mod_choices(const std::vector<ModFile>& files, const OptOuts& opt_outs) {
    std::map<std::string, Json> by_id;  // byte order of the ids
    for (const auto& f : files) {
        if (!f.optional) continue;
        std::string id = mod_id(f.name);
        if (by_id.contains(id)) continue;
        Json c = Json::object();
        c["id"] = id;
        // A missing title falls back to the id, and a missing description to an empty string.
        c["title"] = f.title.value_or(id);
        c["description"] = f.description.value_or("");
        c["optional"] = true;
        c["selected"] = !opt_outs.contains(id);
        by_id.emplace(id, std::move(c));
    }
    Json out = Json::array();
    for (auto& [_, c] : by_id) out.push_back(std::move(c));
    return out;
}

}  // namespace tolvane::mods
