#pragma once
// Where Hogwarts Legacy is installed: the saved choice, strict checks of a candidate
// folder, and the search through the traces other programs leave on the machine.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tolvane {

namespace platform {
class Registry;
}

struct GameFolderPair {
    std::filesystem::path game_folder;  // canonical
    std::filesystem::path mods_folder;  // canonical Paks folder joined with "~mods"; may not exist yet
};

// Other programs' text files larger than this count as unreadable.
inline constexpr std::size_t k_outside_file_cap = 2'097'152;

Result<GameFolderPair> mods_folder_for(const std::filesystem::path& folder);
// The canonical game folder when `folder` is an absolute path to a complete game folder.
std::optional<std::filesystem::path> validate_game_folder(const std::filesystem::path& folder);
Result<GameFolderPair> load_saved_game_folder(const std::filesystem::path& config_dir);
Status save_game_folder(const std::filesystem::path& config_dir, const std::filesystem::path& chosen);

// Looks up an environment variable by name; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_environment(const std::string& name);

// The first valid folder found, as found (not canonicalised). Never fails: a source that
// cannot be read is skipped.
std::optional<std::filesystem::path> search_game_folder(const platform::Registry* registry,
                                                        const EnvironmentLookup& environment = process_environment);

}  // namespace tolvane
