/*
 * Builds the machine's account sources from the core and, on the background tick, re-detects the
 * Discord and Steam accounts once the next check is due.
 */
#include "session/account_detection.h"

#include "core/core.h"
#include "platform/local_pipe.h"

namespace tolvane {

AccountSources account_sources(const Core& core) {
    return AccountSources{core.platform.registry, core.platform.processes, core.settings.discord_app_id,
                          platform::discord_ipc_dirs()};
}

void redetect_accounts_if_due(Core& core, Launcher& l) {
    // Skipped while a sign-in is authorizing, because that attempt has taken the Discord link out
    // of the record.
    if (core.now() < l.next_account_check || l.state == "authorizing") return;
    DetectedAccounts found = detect_accounts(account_sources(core), k_background_handshake_limit, l.discord_link);
    const bool both = found.discord && found.steam;
    l.next_account_check = core.now() + (both ? k_redetect_when_found : k_redetect_while_missing);
    apply_detected_accounts(l, std::move(found));
}

}  // namespace tolvane
