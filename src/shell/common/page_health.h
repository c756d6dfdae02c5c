#pragma once
// What a shell does when its page's web process fails or the page does not load. The page
// holds no state of its own, so a fresh copy picks up from the next snapshot; one that keeps
// failing gets a message rather than a blank window. A good load starts the count afresh, so
// two failures days apart in a launcher that lives in the tray are two first failures.
#include <cstdint>

namespace tolvane::shell {

enum class PageFailure {
    renderer_exited,        // the page's own process ended or crashed
    renderer_unresponsive,  // the page hangs; reported again every few seconds while it does
    frame_renderer_exited,  // a frame's process: the page has no frames of its own
    helper_exited,          // GPU, utility, sandbox helpers: the runtime starts them again
    browser_exited,         // the whole runtime went: environment and view must be made anew
    load_failed,            // the page's own navigation failed
};

enum class PageAction {
    none,      // nothing to do: the runtime recovers by itself, or the player was already told
    reload,    // navigate to the page again
    recreate,  // make a new environment and view, then load the page
    give_up,   // show the message (outside the event handler) once
};

class PageHealth {
public:
    PageAction on_failure(PageFailure failure);
    // The page finished loading: the next failure is a first one again.
    void on_good_load();
    // The text to show on give_up.
    const char* message() const;

private:
    PageAction retry_or_give_up(PageFailure failure);

    int m_retries = 0;
    bool m_told = false;
    PageFailure m_last = PageFailure::renderer_exited;
};

}  // namespace tolvane::shell
