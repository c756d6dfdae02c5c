/*
 * Detects the player's Discord and Steam accounts in one pass: Discord through the caller's kept
 * link, refreshed or else replaced by a fresh connection, and Steam from the registry and process
 * table.
 */
#include "accounts/detect_accounts.h"

#include "accounts/steam_account.h"
#include "platform/local_pipe.h"

namespace tolvane {

std::optional<AccountInfo> probe_discord(const AccountSources& sources, std::chrono::milliseconds handshake_limit,
                                         std::unique_ptr<DiscordLink>& link) {
    if (link && link->refresh()) return link->user();
    // A failed refresh drops the old link first, so no stale user survives a failed reconnect.
    link.reset();
    link = connect_discord(DiscordEndpoints{sources.ipc_dirs, sources.processes.get(), sources.discord_app_id},
                           handshake_limit);
    if (!link) return std::nullopt;
    return link->user();
}

DetectedAccounts detect_accounts(const AccountSources& sources, std::chrono::milliseconds handshake_limit,
                                 std::unique_ptr<DiscordLink>& link) {
    DetectedAccounts result;
    result.discord = probe_discord(sources, handshake_limit, link);
    result.steam = read_steam_account(sources.registry.get(), sources.processes.get());
    return result;
}

}  // namespace tolvane
