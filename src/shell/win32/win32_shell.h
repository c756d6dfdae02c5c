#pragma once
// The Windows desktop window: one top-level window without system title bar holding the
// web view that shows the page, the bridge between the page and the dispatcher, and the
// ShellPort the core talks to.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "core/shell_port.h"
#include "shell/common/page_health.h"
#include "shell/common/page_lifetime.h"
#include "shell/win32/com.h"

namespace tolvane::shell {

// The page's one origin: never resolved, every request to it is answered from memory.
inline constexpr const wchar_t* k_app_origin = L"https://launcher.tolvane.invalid";

inline constexpr UINT k_msg_run = WM_APP + 1;   // run the queued UI-thread work
inline constexpr UINT k_msg_show = WM_APP + 2;  // a second copy asks to be shown
inline constexpr UINT k_msg_tray = WM_APP + 3;  // tray icon notifications
inline constexpr UINT k_msg_drag = WM_APP + 4;  // the page's title strip was pressed
// Dev builds only: as if the server had reported the player connected (window tests).
inline constexpr UINT k_msg_dev_playing = WM_APP + 9;
inline constexpr UINT k_cmd_tray_show = 1;      // WM_COMMAND ids of the tray menu
inline constexpr UINT k_cmd_tray_exit = 2;

class Win32Shell final : public ShellPort, private PageHost {
public:
    using WindowHook = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)>;

    Win32Shell();
    Win32Shell(const Win32Shell&) = delete;
    Win32Shell& operator=(const Win32Shell&) = delete;

    // The window class named after the instance, so a second copy finds this one.
    static std::wstring window_class(const std::wstring& instance_key);

    // Creates the window (hidden) and starts the web view in it. UI thread.
    Status create_window(const std::wstring& instance_key, HICON icon, Dispatcher& dispatcher,
                         const std::filesystem::path& user_data_dir);
    HWND window() const { return m_window; }
    // Messages the window does not handle itself go first to `hook` (the tray's).
    void set_hook(WindowHook hook) { m_hook = std::move(hook); }
    // Asked on a close from outside the page: true when the launcher may end at once.
    void set_close_check(std::function<bool()> check) { m_close_at_once = std::move(check); }
    // Runs on the way out, on whichever thread ends the launcher (the tray removes its icon).
    void set_exit_cleanup(std::function<void()> cleanup) { m_exit_cleanup = std::move(cleanup); }
    // The system's close, the taskbar's, the tray's exit item: ends the launcher, unless a
    // game may be running; then the window shows and the page asks the player. UI thread.
    void request_close();

    Status hide_main_window() override;
    void hide_while_playing() override;
    void show_main_window() override;
    [[noreturn]] void exit_application(int code) override;
    Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) override;
    void emit(const std::string& event, const Json& payload) override;

    bool on_ui_thread() const { return GetCurrentThreadId() == m_ui_thread; }
    // Runs `fn` on the UI thread: at once when already there, else queued.
    void post(std::function<void()> fn);
    void trace(const std::string& line) const;

private:
    static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void run_queued();
    void start_web_view(const std::filesystem::path& user_data_dir);
    HRESULT on_controller(ICoreWebView2Controller* controller);
    void serve_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
    void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    void act(PageAction action);
    // The page's address: a page built again after it was let go of skips the update check.
    std::wstring page_uri() const;
    void begin_drag();
    void post_to_page(const std::string& json);
    void fit_web_view();
    Result<std::optional<std::filesystem::path>> pick_folder_here(const std::string& title);
    [[noreturn]] void fail_runtime(HRESULT hr);
    // The page out of sight and back (page_lifetime.h): the controller is closed while the
    // window is hidden for the game and made again, out of sight, when it must show.
    void build_page() override;
    void release_page() override;
    void show_window() override;
    [[noreturn]] void quit() override;
    void ask_page_to_quit() override;

    DWORD m_ui_thread;
    HWND m_window = nullptr;
    Dispatcher* m_dispatcher = nullptr;
    WindowHook m_hook;
    bool m_trace = false;
    std::filesystem::path m_user_data_dir;
    PageHealth m_health;
    bool m_page_ready = false;     // the page loaded and has not failed since
    bool m_runtime_failed = false;  // the runtime-missing message is up: nothing may show the window
    // Bumped by every navigation of the page: an answer for an earlier document is dropped.
    std::uint64_t m_document = 0;
    std::uint64_t m_page_navigation = 0;  // the id of the page's navigation under way
    std::function<bool()> m_close_at_once;
    std::function<void()> m_exit_cleanup;
    unsigned m_page_generation = 0;  // bumped each time the page is let go of
    PageLifetime m_lifetime;

    Com<ICoreWebView2Environment> m_env;
    Com<ICoreWebView2Controller> m_controller;
    Com<ICoreWebView2> m_view;

    std::mutex m_queue_mutex;
    std::vector<std::function<void()>> m_queue;
};

// Shows (or, in a dev build with TOLVANE_DEV_MESSAGE_FILE set, writes to that file) a
// message box owned by `owner`.
void show_message(HWND owner, const std::wstring& text, UINT flags);

// The message for a missing or too old web view runtime, naming where to get it.
extern const wchar_t* const k_runtime_missing_text;

}  // namespace tolvane::shell
