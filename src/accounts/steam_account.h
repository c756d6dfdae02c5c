#pragma once
// The Steam account signed in on this machine, in this user's session, read from what
// the running Steam client leaves in the registry and in its loginusers.vdf.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/accounts.h"

namespace tolvane::platform {
class Registry;
class ProcessTable;
}  // namespace tolvane::platform

namespace tolvane {

inline constexpr std::uint64_t k_steam_id64_base = 76561197960265728ull;
inline constexpr std::size_t k_loginusers_read_cap = 131072;

// Never fails: anything missing or stale means no Steam account. Null seams count as
// missing.
std::optional<AccountInfo> read_steam_account(const platform::Registry* registry,
                                              const platform::ProcessTable* processes);

std::optional<std::string> find_persona_name(const std::filesystem::path& steam_folder, std::string_view steam_id64);

// True only for a live process of this user's session whose image file name equals
// `image_name` ignoring ASCII case.
bool session_process_matches(const platform::ProcessTable* processes, std::uint32_t pid, std::string_view image_name);

}  // namespace tolvane
