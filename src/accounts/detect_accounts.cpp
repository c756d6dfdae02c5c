#include "accounts/detect_accounts.h"

#include "accounts/steam_account.h"
#include "core/core.h"
#include "platform/local_pipe.h"

namespace tolvane {

AccountSources account_sources(const Core& core) {
    return AccountSources{core.platform.registry, core.platform.processes, core.settings.discord_app_id,
                          platform::discord_ipc_dirs()};
}

std::optional<AccountInfo> probe_discord(const AccountSources& sources, std::chrono::milliseconds handshake_limit,
                                         std::unique_ptr<DiscordLink>& link) {
    if (link && link->refresh()) return link->user();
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

void redetect_accounts_if_due(Core& core, Launcher& l) {
    if (core.now() < l.next_account_check || l.state == "authorizing") return;
    DetectedAccounts found = detect_accounts(account_sources(core), k_background_handshake_limit, l.discord_link);
    const bool both = found.discord && found.steam;
    l.next_account_check = core.now() + (both ? seconds(15) : seconds(2));
    apply_detected_accounts(l, std::move(found));
}

}  // namespace tolvane
