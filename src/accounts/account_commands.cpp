#include "accounts/detect_accounts.h"
#include "core/commands.h"

namespace tolvane {

CommandResult cmd_sign_in(Core&) { return not_available_yet(); }

CommandResult cmd_reload_accounts(Core& core) {
    auto l = core.state.lock();
    if (l->state != "signedout") return fail("ตรวจบัญชีใหม่ได้ก่อนเชื่อมบัญชี");
    // A fresh scan and handshake every time: the player pressed the button because
    // what is shown looks wrong.
    l->discord_link.reset();
    DetectedAccounts found = detect_accounts(account_sources(core), k_reload_handshake_limit, l->discord_link);
    apply_detected_accounts(*l, std::move(found));
    l->next_account_check = core.now();
    l->error.reset();
    return Json(nullptr);
}

CommandResult cmd_sign_out(Core&) { return not_available_yet(); }

}  // namespace tolvane
