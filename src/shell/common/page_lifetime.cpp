#include "shell/common/page_lifetime.h"

#include <cstdlib>

namespace tolvane::shell {

PagePolicy page_policy_from_environment() {
#ifdef TOLVANE_DEV_BUILD
    // The footprint benchmark's reference: the page kept while the player plays.
    if (std::getenv("TOLVANE_DEV_KEEP_PAGE")) return PagePolicy::keep;
#endif
    return PagePolicy::release;
}

void PageLifetime::hidden(HideReason reason) {
    m_shown = false;
    m_show_when_painted = false;
    if (reason != HideReason::playing || m_policy == PagePolicy::keep || m_page == Page::none) return;
    m_page = Page::none;
    m_host.release_page();
}

void PageLifetime::show() {
    switch (m_page) {
    case Page::ready:
        m_shown = true;
        m_host.show_window();
        return;
    case Page::building:
        // One page at a time: the page on its way shows the window when it paints.
        m_show_when_painted = true;
        return;
    case Page::none:
        m_page = Page::building;
        m_show_when_painted = true;
        m_host.build_page();
        return;
    }
}

void PageLifetime::painted() {
    if (m_page != Page::building) return;
    m_page = Page::ready;
    if (!m_show_when_painted) return;
    m_show_when_painted = false;
    m_shown = true;
    m_host.show_window();
}

void PageLifetime::page_failed() {
    // Waiting on for a paint that may never come would leave the tray's "show" doing nothing.
    painted();
}

void PageLifetime::close(bool nothing_to_lose, bool page_loaded) {
    if (nothing_to_lose) return m_host.quit();
    if (m_page != Page::ready) {
        m_ask_when_loaded = true;
        show();
        return;
    }
    // Without a working page nobody could answer the question: close as asked.
    if (!page_loaded) return m_host.quit();
    m_host.ask_page_to_quit();
}

void PageLifetime::loaded() {
    if (!m_ask_when_loaded) return;
    m_ask_when_loaded = false;
    m_host.ask_page_to_quit();
}

}  // namespace tolvane::shell
