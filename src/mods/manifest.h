#pragma once
// The server's list of mod files, the player's opt-outs and what follows from both.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolvane {
class HttpClient;
}

namespace tolvane::mods {

struct ModFile {
    std::string name;
    std::string sha256;
    std::uint64_t size = 0;
    bool optional = false;
    std::optional<std::string> title;
    std::optional<std::string> description;
};

struct Manifest {
    std::uint32_t version = 0;
    std::vector<ModFile> files;
};

using OptOuts = std::set<std::string>;

// The text before the last "."; the files of one mod share it.
std::string mod_id(std::string_view name);

// Shape only: the types and keys of the document. Rules come from validate_manifest.
Result<Manifest> parse_manifest(std::string_view body);
Status validate_manifest(const Manifest& m);
bool is_valid_mod_file_name(std::string_view name);

// "https://host[:port]" + "/path"; nullopt when the origin is not a bare origin.
std::optional<std::string> join_origin(std::string_view origin, std::string_view path);

Result<Manifest> fetch_manifest(const std::string& origin, HttpClient& http);

// Required files plus the optional ones not opted out, in manifest order.
std::vector<ModFile> select_mod_files(const std::vector<ModFile>& files, const OptOuts& opt_outs);

Result<OptOuts> read_opt_outs(const std::filesystem::path& config_dir);
Status write_opt_outs(const std::filesystem::path& config_dir, const std::vector<std::string>& ids);

// One entry per optional mod, sorted by id: {"id","title","description","optional","selected"}.
Json build_mod_choices(const std::vector<ModFile>& files, const OptOuts& opt_outs);

}  // namespace tolvane::mods
