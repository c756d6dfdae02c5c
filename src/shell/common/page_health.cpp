/*
 * Decides, for each page failure, whether to reload, rebuild or give up. The three counted failure
 * kinds share one retry budget, which a good load refills. The give-up message is handed out once
 * until that refill.
 */
#include "shell/common/page_health.h"

#include "shell/common/page.h"

namespace tolvane::shell {

namespace {

// Tries without a good load in between before the player is told.
constexpr int k_max_retries = 1;

}  // namespace

PageAction PageHealth::retry_or_give_up(PageFailure failure) {
    m_last = failure;
    if (m_retries < k_max_retries) {
        ++m_retries;
        // With k_max_retries at 1, the first failure retries, the second gives up, and any later
        // one returns none.
        return failure == PageFailure::browser_exited ? PageAction::recreate : PageAction::reload;
    }
    if (m_told) return PageAction::none;
    m_told = true;
    return PageAction::give_up;
}

PageAction PageHealth::on_failure(PageFailure failure) {
    switch (failure) {
    case PageFailure::renderer_exited:
    case PageFailure::browser_exited:
    case PageFailure::load_failed:
        return retry_or_give_up(failure);
    case PageFailure::renderer_unresponsive:
    case PageFailure::frame_renderer_exited:
    case PageFailure::helper_exited:
        break;
    }
    return PageAction::none;
}

void PageHealth::on_good_load() {
    m_retries = 0;
    m_told = false;
}

const char* PageHealth::message() const {
    // Chosen by the latest failure, so a load failure that follows a crash shows the load text.
    return m_last == PageFailure::load_failed ? k_page_load_failed_text : k_page_crashed_text;
}

}  // namespace tolvane::shell
