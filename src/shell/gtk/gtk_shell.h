#pragma once
// The desktop window: one GTK window holding the web view that shows the page, the bridge
// between the page and the dispatcher, and the ShellPort the core talks to.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "base/settings.h"
#include "core/shell_port.h"
#include "shell/common/page_health.h"
#include "shell/common/page_lifetime.h"

namespace tolvane::shell {

inline constexpr const char* k_page_scheme = "tolvane";
inline constexpr const char* k_page_origin = "tolvane://launcher";

class GtkShell final : public ShellPort, private PageHost {
public:
    GtkShell();
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates the window and the web view and loads the page. UI thread, after gtk_init.
    // Makes the web view and starts loading the page, so the web process starts up while
    // the launcher sets itself up; no window exists yet. `again`: the page is built again
    // after it was let go of.
    void start_page(bool again = false);
    // Puts the page (started here if it was not) into the main window and shows it. The
    // page's requests are answered from then on.
    void create_window(Dispatcher& dispatcher);

    Status hide_main_window() override;
    void hide_while_playing() override;
    void show_main_window() override;
    [[noreturn]] void exit_application(int code) override;
    Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) override;
    void emit(const std::string& event, const Json& payload) override;

    // Asked on a close from outside the page: true when the launcher may end at once.
    void set_close_check(std::function<bool()> check) { m_close_at_once = std::move(check); }
    // The window manager's close, the tray's exit item: ends the launcher, unless a game may
    // be running; then the window shows and the page asks the player. UI thread.
    void request_close();

    bool on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread; }
    // Runs `fn` on the UI thread: at once when already there, else queued.
    void post(std::function<void()> fn);

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_realize(GtkWidget* widget, gpointer);
    static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static void on_window_message(WebKitUserContentManager*, JSCValue* value, gpointer self);
    static void on_page_request(WebKitURISchemeRequest* request, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self);
    void act(PageAction action);

    // The page out of sight and back (page_lifetime.h); a rebuilt page loads in an offscreen
    // window until it has painted, then moves into the main window.
    void build_page() override;
    void release_page() override;
    void show_window() override;
    [[noreturn]] void quit() override;
    void ask_page_to_quit() override;
    static void on_rebuilt_page_painted(WebKitWebView* view, gpointer self);
    static void on_rebuilt_page_failed(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);

    std::thread::id m_ui_thread;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    Dispatcher* m_dispatcher = nullptr;
    bool m_trace = false;
    bool m_bench = false;
    PageLifetime m_lifetime;
    GtkWidget* m_stage = nullptr;
    PageHealth m_health;
    bool m_page_ready = false;  // the page loaded and has not failed since
    bool m_load_failed = false;  // the load under way has failed
    std::function<bool()> m_close_at_once;
    const char* m_page_uri = nullptr;
};

}  // namespace tolvane::shell
