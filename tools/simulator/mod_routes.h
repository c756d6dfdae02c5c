#pragma once
// The simulator's mod routes: a manifest at "/api/mods/v2" and the files under
// "/api/mods/files/<sha256>/<name>", served from a folder or from a generated demo set,
// plus the queue answers for "enroll" and "leave".
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolvane::sim {

struct SimModFile {
    std::string name;
    std::string bytes;
    bool optional = false;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::string sha256;  // filled by the catalog
};

class ModCatalog {
public:
    // A required mod of a few MiB (so the demo shows download progress) and two optional
    // ones, one of them an IoStore pair.
    static ModCatalog demo();
    // Every valid mod file name in `folder`; "catalog.json" beside them may list
    // {"optional": ["<mod id>", ...], "titles": {"<mod id>": "..."},
    //  "descriptions": {"<mod id>": "..."}}.
    static Result<ModCatalog> from_folder(const std::filesystem::path& folder);

    std::string manifest_json() const;
    // The bytes for a request path, or nullopt (404).
    std::optional<std::string> file_body(std::string_view path) const;

    void add(SimModFile f);
    const std::vector<SimModFile>& files() const { return m_files; }

private:
    std::vector<SimModFile> m_files;
};

// A queue of players keyed by session token: "enroll" puts the player at the end and
// answers {"state":"waiting","position":n}; "leave" removes them and answers
// {"state":"idle"}; "status" answers the current place (the first player is "ready").
class SimQueue {
public:
    Json enroll(const std::string& token);
    Json leave(const std::string& token);
    Json status(const std::string& token) const;

private:
    Json place(const std::string& token) const;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_waiting;
};

}  // namespace tolvane::sim
