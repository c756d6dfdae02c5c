#pragma once
// When the desktop shells keep the page and when they let go of it. While the player is in
// the game the launcher only sits in the tray, so a window hidden for the game gives up its
// web view (and with it the web view's processes and most of the memory); any later show
// builds the page again and shows the window only once the new page has painted. A window
// the player hid to the tray keeps its page: they are usually back within moments, and a
// kept page shows at once.
//
// Toolkit-free and single-threaded: the shell calls every member on its UI thread and does
// what the PageHost is asked there and then.

namespace tolvane::shell {

// Why the window went out of sight.
enum class HideReason {
    player,   // the page's minimise-to-tray button (the hide_window command)
    playing,  // the server reported the player connected
};

class PageHost {
public:
    virtual ~PageHost() = default;
    // Makes a new web view and starts loading the page out of sight; the shell reports its
    // first paint through PageLifetime::painted and a failed web process through
    // PageLifetime::page_failed.
    virtual void build_page() = 0;
    // Destroys the web view, ends what it started and returns freed memory to the system.
    // The window itself stays (hidden), and so do the tray and the tick.
    virtual void release_page() = 0;
    // Puts the painted page in the window; un-minimises, shows and focuses the window.
    virtual void show_window() = 0;
    // Ends the launcher at once.
    virtual void quit() = 0;
    // Shows the window and asks the loaded page to open its quit dialog.
    virtual void ask_page_to_quit() = 0;
};

// Whether the page goes when the window hides for the game. `release` is the launcher's
// behaviour; `keep` (a dev build's benchmark switch) keeps the page as if hidden by the player.
enum class PagePolicy { release, keep };

// `release`, or in a dev build `keep` when TOLVANE_DEV_KEEP_PAGE is set.
PagePolicy page_policy_from_environment();

class PageLifetime {
public:
    // At start the shell has built the page and shows the window itself.
    explicit PageLifetime(PageHost& host, PagePolicy policy = PagePolicy::release) : m_host(host), m_policy(policy) {}
    PageLifetime(const PageLifetime&) = delete;
    PageLifetime& operator=(const PageLifetime&) = delete;

    // The shell has hidden the window.
    void hidden(HideReason reason);
    // Asked to show (tray, second copy, the game ended, the session ended).
    void show();
    // The page has drawn its first frames. A paint of a page already shown (a reload after
    // a failed web process) changes nothing.
    void painted();
    // The web process failed. A page being built for a pending show would never paint: the
    // window shows at once, and the shell's own recovery (reload or message) shows in it.
    void page_failed();
    // A close from outside the page (the window's close, the taskbar, the tray's exit).
    // `nothing_to_lose`: no game can be running, so there is nothing to ask. `page_loaded`:
    // the page in the window finished loading and can answer. A page let go of for the game
    // is built again and asked once it has loaded.
    void close(bool nothing_to_lose, bool page_loaded);
    // The page finished loading; asks it a close that waited for it.
    void loaded();

    bool has_page() const { return m_page != Page::none; }
    bool building() const { return m_page == Page::building; }
    bool shown() const { return m_shown; }

private:
    enum class Page { none, building, ready };

    PageHost& m_host;
    PagePolicy m_policy;
    Page m_page = Page::ready;
    bool m_shown = true;
    bool m_show_when_painted = false;
    bool m_ask_when_loaded = false;
};

}  // namespace tolvane::shell
