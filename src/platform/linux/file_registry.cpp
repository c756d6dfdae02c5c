// Registry stand-in: each hive is one JSON file
//   {"keys": {"<Key\\Path>": {"values": {"<name>": {"type": 4, "data": "<hex>"}}}}}
// Key paths and value names match ignoring ASCII case, as on Windows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace tolvane::platform {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// "Software\\Foo\\" and "software\foo" name the same key.
std::string normalise_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '/') c = '\\';
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

bool from_hex(const std::string& s, std::vector<std::uint8_t>& out) {
    if (s.size() % 2) return false;
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = v(s[i]), lo = v(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(std::uint8_t(hi * 16 + lo));
    }
    return true;
}

class FileRegistry final : public Registry {
public:
    explicit FileRegistry(std::filesystem::path root) : m_root(std::move(root)) {}

    long get_value(Hive hive, std::string_view key, std::string_view name, RegValue& out, RegView view) const override {
        std::lock_guard l(m_mutex);
        Json doc;
        if (long s = load(hive, doc)) return s;
        const Json* k = find_key(doc, map_view(hive, key, view));
        if (!k) return k_reg_not_found;
        const Json& values = (*k)["values"];
        const std::string lname = lower(name);
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (lower(it.key()) != lname) continue;
            const Json& v = it.value();
            if (!v.is_object() || !v.contains("type") || !v["type"].is_number_unsigned() || !v.contains("data") ||
                !v["data"].is_string())
                return k_reg_invalid_data;
            RegValue r;
            r.type = RegType(v["type"].get<std::uint32_t>());
            if (!from_hex(v["data"].get<std::string>(), r.data)) return k_reg_invalid_data;
            out = std::move(r);
            return k_reg_ok;
        }
        return k_reg_not_found;
    }

    long subkeys(Hive hive, std::string_view key, std::vector<std::string>& out, RegView view) const override {
        std::lock_guard l(m_mutex);
        Json doc;
        if (long s = load(hive, doc)) return s;
        const std::string base = normalise_key(map_view(hive, key, view));
        if (!find_key(doc, base) && !base.empty()) {
            // A key exists when it or any key below it was written.
            bool any = false;
            for (auto it = doc["keys"].begin(); it != doc["keys"].end(); ++it)
                if (lower(it.key()).rfind(lower(base) + "\\", 0) == 0) any = true;
            if (!any) return k_reg_not_found;
        }
        out.clear();
        const std::string prefix = base.empty() ? std::string() : lower(base) + "\\";
        for (auto it = doc["keys"].begin(); it != doc["keys"].end(); ++it) {
            const std::string& full = it.key();
            if (lower(full).rfind(prefix, 0) != 0 || full.size() == prefix.size()) continue;
            std::string rest = full.substr(prefix.size());
            std::string child = rest.substr(0, rest.find('\\'));
            if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return lower(o) == lower(child); }))
                out.push_back(child);
        }
        return k_reg_ok;
    }

    long key_exists(Hive hive, std::string_view key, RegView view) const override {
        std::vector<std::string> ignored;
        return subkeys(hive, key, ignored, view);
    }

    long set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) override {
        std::lock_guard l(m_mutex);
        Json doc;
        if (long s = load(hive, doc)) return s;
        const std::string nk = normalise_key(key);
        std::string stored_key = nk;
        for (auto it = doc["keys"].begin(); it != doc["keys"].end(); ++it)
            if (lower(it.key()) == lower(nk)) stored_key = it.key();
        Json& k = doc["keys"][stored_key];
        if (!k.is_object()) k = Json::object();
        if (!k.contains("values") || !k["values"].is_object()) k["values"] = Json::object();
        std::string stored_name(name);
        for (auto it = k["values"].begin(); it != k["values"].end(); ++it)
            if (lower(it.key()) == lower(name)) stored_name = it.key();
        Json v = Json::object();
        v["type"] = static_cast<std::uint32_t>(value.type);
        v["data"] = to_hex(value.data);
        k["values"][stored_name] = v;
        return save(hive, doc);
    }

private:
    static const char* file_name(Hive h) {
        switch (h) {
            case Hive::current_user: return "HKCU.json";
            case Hive::local_machine: return "HKLM.json";
            case Hive::classes_root: return "HKCR.json";
        }
        return "HKCU.json";
    }

    static std::string map_view(Hive hive, std::string_view key, RegView view) {
        std::string k = normalise_key(key);
        if (hive == Hive::local_machine && view == RegView::view32) {
            const std::string lk = lower(k);
            if (lk == "software" || lk.rfind("software\\", 0) == 0) {
                if (lk.rfind("software\\wow6432node", 0) != 0) k = "Software\\WOW6432Node" + k.substr(8);
            }
        }
        return k;
    }

    static const Json* find_key(const Json& doc, const std::string& key) {
        const std::string lk = lower(normalise_key(key));
        const Json& keys = doc["keys"];
        for (auto it = keys.begin(); it != keys.end(); ++it)
            if (lower(it.key()) == lk && it.value().is_object()) {
                if (!it.value().contains("values") || !it.value()["values"].is_object()) return nullptr;
                return &it.value();
            }
        return nullptr;
    }

    long load(Hive hive, Json& doc) const {
        const auto path = m_root / file_name(hive);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            doc = Json::object();
            doc["keys"] = Json::object();
            return k_reg_ok;
        }
        std::ifstream f(path, std::ios::binary);
        if (!f) return k_reg_access_denied;
        std::string text((std::istreambuf_iterator<char>(f)), {});
        auto parsed = parse_json(text);
        if (!parsed || !parsed->is_object()) return k_reg_invalid_data;
        doc = std::move(*parsed);
        if (!doc.contains("keys") || !doc["keys"].is_object()) doc["keys"] = Json::object();
        return k_reg_ok;
    }

    long save(Hive hive, const Json& doc) const {
        std::error_code ec;
        std::filesystem::create_directories(m_root, ec);
        const auto path = m_root / file_name(hive);
        const int rc = save_file_atomically(path, doc.dump(1), Access::owner_only, Existing::replace);
        if (rc != 0) return rc == EACCES ? k_reg_access_denied : k_reg_write_fault;
        return k_reg_ok;
    }

    std::filesystem::path m_root;
    mutable std::mutex m_mutex;
};

}  // namespace

std::shared_ptr<Registry> make_file_registry(std::filesystem::path root) {
    return std::make_shared<FileRegistry>(std::move(root));
}

}  // namespace tolvane::platform
