#pragma once
// One account detection: the Discord client over its IPC, then the Steam client's
// traces. Detection never fails as a whole; an account it cannot establish is absent.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/discord_link.h"
#include "base/accounts.h"

namespace tolvane::platform {
class Registry;
class ProcessTable;
}  // namespace tolvane::platform

namespace tolvane {

struct AccountSources {
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::ProcessTable> processes;
    std::string discord_app_id;
    std::vector<std::filesystem::path> ipc_dirs;
};

// Refreshes `link` when there is one; when there is none or it has just been dropped,
// scans for the client afresh (so a restarted client is found in the same call).
std::optional<AccountInfo> probe_discord(const AccountSources& sources, std::chrono::milliseconds handshake_limit,
                                         std::unique_ptr<DiscordLink>& link);

// The caller must have sole use of `link` for the whole call.
DetectedAccounts detect_accounts(const AccountSources& sources, std::chrono::milliseconds handshake_limit,
                                 std::unique_ptr<DiscordLink>& link);

inline constexpr std::chrono::milliseconds k_background_handshake_limit{2000};
inline constexpr std::chrono::milliseconds k_reload_handshake_limit{25000};

}  // namespace tolvane
