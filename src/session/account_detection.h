#pragma once
// Account detection as the running launcher does it: the machine's sources from the
// core, and the signed-out step of the background tick.
#include <chrono>

#include "accounts/detect_accounts.h"

namespace tolvane {

class Core;
struct Launcher;

// The IPC folders come from the environment, as they do for the Discord client itself.
AccountSources account_sources(const Core& core);

// Re-detects once `next_account_check` is due: soon while an account is missing (the
// player is starting Discord or Steam), rarely once both are found.
void redetect_accounts_if_due(Core& core, Launcher& launcher);
inline constexpr std::chrono::seconds k_redetect_while_missing{2};
inline constexpr std::chrono::seconds k_redetect_when_found{15};

}  // namespace tolvane
