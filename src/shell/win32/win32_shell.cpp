/*
 * Hosts the launcher's page in a WebView2 view inside one borderless top-level window, and carries
 * messages between the page and the dispatcher. create_window registers the class, places and
 * shows the window, and calls start_web_view. That loads the loader DLL from the program's folder,
 * then builds the environment and the controller in two asynchronous steps, and on_controller
 * finishes the setup. Assets are served from memory and navigation is held to the app origin. Work
 * from other threads goes through a mutex-guarded queue that k_msg_run drains on the UI thread.
 * Page failures pass through PageHealth to act(), PageLifetime decides when the page is released
 * and rebuilt, and m_page_generation drops callbacks for a page already let go of.
 */
#include "shell/win32/win32_shell.h"

#include <shellscalingapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/build_kind.h"
#include "base/settings.h"
#include "platform/windows/wide.h"
#include "shell/common/bridge.h"
#include "shell/common/page.h"
#include "shell/common/ui_thread.h"

namespace tolvane::shell {

using platform::windows::utf8_to_wide;
using platform::windows::wide_to_utf8;

// Shown by fail_runtime with no owner window, just before the process ends with code 1.
const wchar_t* const k_runtime_missing_text =
    L"Launcher ต้องใช้ Microsoft Edge WebView2 Runtime แต่ไม่พบในเครื่องนี้ หรือรุ่นที่มีเก่าเกินไป\n\n"
    L"โปรดติดตั้งรุ่นล่าสุด (Evergreen) จากหน้าดาวน์โหลดทางการ\n"
    L"https://developer.microsoft.com/microsoft-edge/webview2/\n"
    L"แล้วเปิด Launcher อีกครั้ง";

namespace {

// A popup with no caption or sizing frame, so there is no system title bar and no maximise box.
// The system menu and minimise box keep the taskbar's minimise working. WS_CLIPCHILDREN stops the
// window's background from painting over the web view child.
constexpr DWORD k_style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// The page's entry document under the app origin, answered from memory by serve_resource like
// every other request there.
std::wstring index_uri() { return std::wstring(k_app_origin) + L"/index.html"; }
// The page built again leaves the update check to the launcher's next start.
std::wstring index_again_uri() { return index_uri() + L"#shown-again"; }

// A null URI counts as outside. Both sides are compared in UTF-8 by in_page_origin.
bool in_app_origin(const wchar_t* uri) {
    if (!uri) return false;
    return in_page_origin(wide_to_utf8(uri), wide_to_utf8(k_app_origin));
}

// Text that fails to convert becomes an empty string instead of failing.
std::wstring wide(const char* text) { return utf8_to_wide(text).value_or(L""); }

// The window's place on a work area at `dpi`: centred, but never above or left of the work
// area, so the page's title strip stays on screen when the window is larger than it.
RECT placement(const RECT& work, UINT dpi) {
    // Logical size scaled to the monitor's DPI against the 96 baseline, rounded by MulDiv. For
    // example, a logical width of 1000 at 144 dpi becomes 1500 pixels.
    const int width = MulDiv(k_window_width, static_cast<int>(dpi), 96);
    const int height = MulDiv(k_window_height, static_cast<int>(dpi), 96);
    // Centring is clamped to the work area's edge. A 1920-wide work area at left 0 with a
    // 1500-wide window gives x = 210; a 2000-wide window would give -40, which is clamped to 0.
    const LONG x = std::max(work.left, work.left + ((work.right - work.left) - width) / 2);
    const LONG y = std::max(work.top, work.top + ((work.bottom - work.top) - height) / 2);
    return RECT{x, y, x + width, y + height};
}

// rcWork leaves out the taskbar. If GetMonitorInfoW fails, the zero-initialised rectangle comes
// back.
RECT work_area(HMONITOR monitor) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    return mi.rcWork;
}

// Uses the effective DPI of that monitor. It falls back to the system DPI when the call fails or
// reports 0.
UINT monitor_dpi(HMONITOR monitor) {
    UINT x = 0, y = 0;
    if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x) return x;
    return GetDpiForSystem();
}

// Any kind not listed below, including kinds from newer runtimes, is treated as a helper process
// exit.
PageFailure failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        return PageFailure::browser_exited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        return PageFailure::renderer_exited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        return PageFailure::renderer_unresponsive;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
        return PageFailure::frame_renderer_exited;
    default:
        return PageFailure::helper_exited;
    }
}

// Takes ownership of a COM-allocated string: it converts it and then frees it, so the caller must
// not touch `s` afterwards. Null gives an empty string.
std::string taken_text(LPWSTR s) {
    if (!s) return {};
    std::string text = wide_to_utf8(s);
    CoTaskMemFree(s);
    return text;
}

using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR, LPWSTR*);

}  // namespace

// MB_SETFOREGROUND brings the box forward even when `owner` is null or hidden, as it is in
// fail_runtime. In a dev build with the file setting, the text overwrites that file as UTF-8 and
// no box appears, even when the file cannot be opened.
void show_message(HWND owner, const std::wstring& text, UINT flags) {
#ifdef TOLVANE_DEV_BUILD
    // Tests read the message instead of a box nobody can press.
    if (const wchar_t* file = dev_setting<BuildKind::dev>(L"TOLVANE_DEV_MESSAGE_FILE"); file && *file) {
        if (FILE* f = _wfopen(file, L"wb")) {
            const std::string utf8 = wide_to_utf8(text);
            std::fwrite(utf8.data(), 1, utf8.size(), f);
            std::fclose(f);
        }
        return;
    }
#endif
    MessageBoxW(owner, text.c_str(), L"Tolvane ZU-ZU", flags | MB_SETFOREGROUND);
}

// The constructing thread becomes the UI thread that on_ui_thread compares against. m_lifetime
// gets this object as its PageHost, with a policy read from the environment.
Win32Shell::Win32Shell() : m_ui_thread(GetCurrentThreadId()), m_lifetime(*this, page_policy_from_environment()) {
#ifdef TOLVANE_DEV_BUILD
    // Tracing is on whenever the variable exists, whatever its value. Outside dev builds m_trace
    // stays false.
    m_trace = _wgetenv(L"TOLVANE_SHELL_TRACE") != nullptr;
#endif
}

// Each line is flushed at once so it survives the abrupt process ends in fail_runtime and
// exit_application, which run no stream cleanup.
void Win32Shell::trace(const std::string& line) const {
    if (!m_trace) return;
    std::fprintf(stderr, "tolvane-launcher: %s\n", line.c_str());
    std::fflush(stderr);
}

// For example, the key "abc" gives the class "TolvaneLauncher:abc".
std::wstring Win32Shell::window_class(const std::wstring& instance_key) { return L"TolvaneLauncher:" + instance_key; }

// The work is always queued, even when called on the UI thread, and runs on the next k_msg_run.
// m_window is read under the same lock as the push. So a post that races create_window either sees
// the window and wakes it, or lands in the queue before the window's own first k_msg_run drains
// it.
void Win32Shell::post(std::function<void()> fn) {
    HWND target = nullptr;
    {
        std::lock_guard l(m_queue_mutex);
        m_queue.push_back(std::move(fn));
        target = m_window;
    }
    // Before the window exists the work waits; creating the window runs it.
    if (target) PostMessageW(target, k_msg_run, 0, 0);
}

// The queue is swapped out under the lock and run outside it, so queued work may call post without
// deadlocking. Work posted meanwhile waits for the k_msg_run that its post sends.
void Win32Shell::run_queued() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard l(m_queue_mutex);
        work.swap(m_queue);
    }
    for (auto& fn : work) fn();
}

Status Win32Shell::create_window(const std::wstring& instance_key, HICON icon, Dispatcher& dispatcher,
                                 const std::filesystem::path& user_data_dir) {
    // Stored before the web view starts, so the first web message already finds a dispatcher.
    m_dispatcher = &dispatcher;
    HINSTANCE module = GetModuleHandleW(nullptr);
    const std::wstring class_name = window_class(instance_key);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = module;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The same ink colour as the web view's default background, so the area looks the same before
    // and after the page paints.
    wc.hbrBackground = CreateSolidBrush(RGB(k_ink_rgb[0], k_ink_rgb[1], k_ink_rgb[2]));
    wc.lpszClassName = class_name.c_str();
    if (!RegisterClassExW(&wc)) return fail("launcher window");

    // Logical pixels: the size scales with the monitor the window opens on, not the system.
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    // The point (0,0) lies on the primary monitor, so size and place are first computed there.
    const UINT dpi = monitor_dpi(monitor);
    const RECT place = placement(work_area(monitor), dpi);

    // `this` travels as lpCreateParams, and window_proc stores it on WM_NCCREATE. Messages sent
    // during creation still go to DefWindowProcW, because m_window is set only after this returns.
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, class_name.c_str(), L"Tolvane ZU-ZU", k_style, place.left, place.top,
                                place.right - place.left, place.bottom - place.top, nullptr, nullptr, module, this);
    if (!hwnd) return fail("launcher window");
    {
        std::lock_guard l(m_queue_mutex);
        // Published under the queue mutex so that post on another thread sees a consistent window.
        m_window = hwnd;
    }
    // The taskbar and Alt+Tab ask the window itself, not its class.
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    // The window may have landed on a monitor of another scale: size and place it again there.
    const UINT window_dpi = GetDpiForWindow(hwnd);
    // A DPI of 0 means unknown and is left alone. For example, a window sized at 96 dpi that lands
    // on a 144 dpi monitor is sized and centred again at 144.
    if (window_dpi && window_dpi != dpi) {
        const RECT again = placement(work_area(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY)), window_dpi);
        SetWindowPos(hwnd, nullptr, again.left, again.top, again.right - again.left, again.bottom - again.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    trace("window " + std::to_string(dpi) + " dpi");
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    UpdateWindow(hwnd);
    trace("window created");
    // Drains any work posted before m_window was set, which post could not wake the window for.
    PostMessageW(hwnd, k_msg_run, 0, 0);
    // Kept for act's recreate and for build_page, which start the web view again in the same
    // folder.
    m_user_data_dir = user_data_dir;
    start_web_view(user_data_dir);
    return {};
}

LRESULT CALLBACK Win32Shell::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Until create_window has set m_window, handle must not run, since it passes m_window to the
    // hook and to DefWindowProcW.
    if (!self || !self->m_window) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
}

LRESULT Win32Shell::handle(UINT msg, WPARAM wp, LPARAM lp) {
    // The hook returns true to claim a message, with `result` as the answer. It sees every message
    // before the switch, including the window's own.
    if (m_hook) {
        LRESULT result = 0;
        if (m_hook(m_window, msg, wp, lp, result)) return result;
    }
    switch (msg) {
    case k_msg_run:
        run_queued();
        return 0;
    case k_msg_show:
        // A later copy's arguments and working folder are of no interest: just show.
        show_main_window();
        return 0;
    case k_msg_drag:
        begin_drag();
        return 0;
#ifdef TOLVANE_DEV_BUILD
    case k_msg_dev_playing:
        hide_while_playing();
        return 0;
#endif
    case WM_CLOSE:
        // Alt+F4, the taskbar's close: the same as the quit button.
        request_close();
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of a system command are used by the system, so they are masked off.
        // Maximise and resize are swallowed so the window keeps its fixed size; minimise and the
        // rest fall through.
        switch (wp & 0xFFF0) {
        case SC_MAXIMIZE:
        case SC_SIZE:
            return 0;
        default:
            break;
        }
        break;
    case WM_NCLBUTTONDBLCLK:
        // A double click on the title strip would maximise a captioned window.
        if (wp == HTCAPTION) return 0;
        break;
    case WM_SIZE:
        // Keeps the web view's bounds equal to the client area after every size change, including
        // the one that WM_DPICHANGED causes.
        fit_web_view();
        return 0;
    case WM_DPICHANGED: {
        // `lp` points to the size and place the system proposes at the new DPI. Applying it sends
        // WM_SIZE, which fits the web view again.
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(m_window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SETFOCUS:
        // Hands keyboard focus on to the web view, so keys reach the page rather than the bare
        // window.
        if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, msg, wp, lp);
}

void Win32Shell::fit_web_view() {
    // A no-op until on_controller has stored the controller; on_controller then calls it once
    // itself.
    if (!m_controller) return;
    RECT bounds{};
    GetClientRect(m_window, &bounds);
    m_controller->put_Bounds(bounds);
}

void Win32Shell::fail_runtime(HRESULT hr) {
    char code[32];
    // The HRESULT is traced as eight hex digits, for example 0x80004002 for E_NOINTERFACE.
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    trace(std::string("web view runtime unavailable ") + code);
    // A second copy started meanwhile must not bring up an empty window behind the message.
    m_runtime_failed = true;
    if (m_window) ShowWindow(m_window, SW_HIDE);
    // The box has no owner because the window was just hidden. The process waits here until the
    // box is dismissed, then ends with code 1 and never returns to the caller.
    show_message(nullptr, k_runtime_missing_text, MB_OK | MB_ICONERROR);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    std::_Exit(1);
}

void Win32Shell::start_web_view(const std::filesystem::path& user_data_dir) {
    m_user_data_dir = user_data_dir;
    // By absolute path: the loader ships beside the program; nothing comes from the
    // current folder or the search path.
    wchar_t exe[MAX_PATH * 4];
    // The exact buffer size counts as truncation and ends the run, as does a zero length.
    const DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
    if (n == 0 || n >= std::size(exe)) fail_runtime(HRESULT_FROM_WIN32(GetLastError()));
    const std::filesystem::path loader_path = std::filesystem::path(exe).parent_path() / L"WebView2Loader.dll";
    // The loader's own dependencies are searched only in its folder and in System32.
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader) fail_runtime(HRESULT_FROM_WIN32(GetLastError()));
    auto version_fn = reinterpret_cast<BrowserVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create_fn = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    // Both exports are needed: the version check and the environment creation.
    if (!version_fn || !create_fn) fail_runtime(E_NOINTERFACE);
    LPWSTR version = nullptr;
    // A null browser folder asks about the installed runtime. A call that succeeds but gives an
    // empty version is reported as file-not-found.
    const HRESULT vhr = version_fn(nullptr, &version);
    const std::string version_text = taken_text(version);
    if (FAILED(vhr) || version_text.empty()) fail_runtime(FAILED(vhr) ? vhr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    trace("web view runtime " + version_text);

    std::error_code ec;
    // An existing folder is no error, and `ec` keeps any failure from throwing here.
    std::filesystem::create_directories(user_data_dir, ec);
    // A page let go of while it was being made is not kept when it arrives.
    const unsigned generation = m_page_generation;
    const HRESULT hr = create_fn(
        nullptr, user_data_dir.c_str(), nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this, generation](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
                if (FAILED(result) || !env) fail_runtime(FAILED(result) ? result : E_FAIL);
                if (generation != m_page_generation) return S_OK;
                // The callback only lends `env`, so a reference is taken before Com adopts it.
                // on_controller does the same for the controller.
                env->AddRef();
                m_env = Com<ICoreWebView2Environment>::adopt(env);
                // The controller is created as a child of m_window, and its completion checks the
                // generation a second time, since a release can fall between the two steps.
                const HRESULT chr = m_env->CreateCoreWebView2Controller(
                    m_window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                  [this, generation](HRESULT r, ICoreWebView2Controller* c) -> HRESULT {
                                      if (FAILED(r) || !c) fail_runtime(FAILED(r) ? r : E_FAIL);
                                      if (generation != m_page_generation) {
                                          c->Close();
                                          return S_OK;
                                      }
                                      return on_controller(c);
                                  }).get());
                // A failure to even start controller creation ends the process like the other
                // runtime failures.
                if (FAILED(chr)) fail_runtime(chr);
                return S_OK;
            }).get());
    if (FAILED(hr)) fail_runtime(hr);
}

HRESULT Win32Shell::on_controller(ICoreWebView2Controller* controller) {
    controller->AddRef();
    m_controller = Com<ICoreWebView2Controller>::adopt(controller);
    // A controller without a view cannot show the page, so this too ends the process.
    if (FAILED(m_controller->get_CoreWebView2(m_view.put())) || !m_view) fail_runtime(E_FAIL);

    if (auto c2 = m_controller.query<ICoreWebView2Controller2>()) {
        // Alpha 255 makes the background opaque, so the view matches the window brush before the
        // page paints.
        c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, k_ink_rgb[0], k_ink_rgb[1], k_ink_rgb[2]});
    }
    Com<ICoreWebView2Settings> settings;
    // The browser's own menus, status bar, zoom, accelerator keys, autofill and gestures are
    // switched off. Web messages stay on for the bridge. The built-in error page is off, so failed
    // loads go through on_navigation_completed and PageHealth. Interfaces that an older runtime
    // lacks are skipped.
    if (SUCCEEDED(m_view->get_Settings(settings.put())) && settings) {
        settings->put_AreDefaultContextMenusEnabled(FALSE);
#ifdef TOLVANE_DEV_BUILD
        settings->put_AreDevToolsEnabled(TRUE);
#else
        settings->put_AreDevToolsEnabled(FALSE);
#endif
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsBuiltInErrorPageEnabled(FALSE);
        if (auto s3 = settings.query<ICoreWebView2Settings3>()) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        if (auto s4 = settings.query<ICoreWebView2Settings4>()) {
            s4->put_IsPasswordAutosaveEnabled(FALSE);
            s4->put_IsGeneralAutofillEnabled(FALSE);
        }
        if (auto s5 = settings.query<ICoreWebView2Settings5>()) s5->put_IsPinchZoomEnabled(FALSE);
        if (auto s6 = settings.query<ICoreWebView2Settings6>()) s6->put_IsSwipeNavigationEnabled(FALSE);
    }

    // Injected before each document's own scripts, so the bridge exists on every load. A failed
    // conversion injects an empty script.
    const std::wstring script = utf8_to_wide(bridge_script(BridgeTransport::webview)).value_or(L"");
    m_view->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);

    const std::wstring filter = std::wstring(k_app_origin) + L"/*";
    // Every request under the app origin, of any resource kind, is routed to serve_resource.
    m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    m_view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                serve_resource(args);
                return S_OK;
            }).get(),
        &token);
    // The URI string is freed by taken_text. A navigation outside the origin is cancelled, and the
    // return value says whether it was allowed.
    auto refuse_outside = [this](ICoreWebView2NavigationStartingEventArgs* args) -> bool {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        const bool inside = in_app_origin(uri);
        const std::string text = taken_text(uri);
        if (!inside) {
            // The window shows the launcher's own page and nothing else.
            args->put_Cancel(TRUE);
            trace("navigation refused: " + text);
        }
        return inside;
    };
    m_view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>(
            [this, refuse_outside](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                // Only an allowed top-level navigation starts a new document and records its id,
                // which on_navigation_completed compares against.
                if (!refuse_outside(args)) return S_OK;
                // A new document: answers still on their way belong to the old one.
                ++m_document;
                UINT64 id = 0;
                if (SUCCEEDED(args->get_NavigationId(&id))) m_page_navigation = id;
                return S_OK;
            }).get(),
        &token);
    m_view->add_FrameNavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>(
            [refuse_outside](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                // Frames are held to the origin too, but their navigations leave the document
                // counter and the page's navigation id alone.
                refuse_outside(args);
                return S_OK;
            }).get(),
        &token);
    m_view->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                on_navigation_completed(args);
                return S_OK;
            }).get(),
        &token);
    m_view->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                       [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                                           // Handled without a new view: no window opens.
                                           args->put_Handled(TRUE);
                                           trace("new window refused");
                                           return S_OK;
                                       }).get(),
                                   &token);
    m_view->add_WebMessageReceived(handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                       [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                                           on_web_message(args);
                                           return S_OK;
                                       }).get(),
                                   &token);
    m_view->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                                  [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                                      on_process_failed(args);
                                      return S_OK;
                                  }).get(),
                              &token);
    fit_web_view();
    m_controller->put_IsVisible(TRUE);
    // page_uri picks the plain address on first start and the shown-again address after a release.
    const HRESULT hr = m_view->Navigate(page_uri().c_str());
    trace(SUCCEEDED(hr) ? "page requested" : "page request failed");
    // Focus is moved into the page only when the window is in front, so focus is not taken from
    // another application.
    if (GetForegroundWindow() == m_window) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return S_OK;
}

void Win32Shell::serve_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR raw = nullptr;
    request->get_Uri(&raw);
    const bool inside = in_app_origin(raw);
    const std::string uri = taken_text(raw);
    const EmbeddedAsset* asset = nullptr;
    if (inside) {
        // Computed at compile time. The origin is ASCII, so its length in wide characters equals
        // its length in UTF-8 bytes. For example, the origin followed by "/index.html" gives
        // "/index.html" to page_asset.
        constexpr std::size_t origin_length = std::char_traits<wchar_t>::length(k_app_origin);
        asset = page_asset(std::string_view(uri).substr(origin_length));
    }
    Com<ICoreWebView2WebResourceResponse> response;
    if (!asset) {
        // Addresses outside the origin and unknown paths both get a plain-text 404.
        m_env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", response.put());
    } else {
        Com<IStream> body = Com<IStream>::adopt(
            SHCreateMemStream(asset->data, static_cast<UINT>(asset->size)));
        std::string headers;
        // Headers are joined by CRLF with none trailing. For example, "A: 1" and "B: 2" become "A:
        // 1\r\nB: 2".
        for (const auto& [name, value] : page_response_headers(*asset))
            headers += (headers.empty() ? "" : "\r\n") + name + ": " + value;
        m_env->CreateWebResourceResponse(body.get(), 200, L"OK", utf8_to_wide(headers).value_or(L"").c_str(),
                                         response.put());
    }
    // When no response could be made, nothing is set on the request.
    if (response) args->put_Response(response.get());
}

void Win32Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    args->get_Source(&source);
    // Trust comes from the sender's origin. An untrusted message still reaches serve_page_message,
    // but with no dispatcher.
    const bool trusted = in_app_origin(source);
    taken_text(source);
    LPWSTR message = nullptr;
    const HRESULT hr = args->TryGetWebMessageAsString(&message);
    // A message that is not a string becomes empty text. The string is freed on both paths.
    std::string text = SUCCEEDED(hr) ? taken_text(message) : std::string();
    if (!SUCCEEDED(hr)) taken_text(message);
    // Only the launcher's own page may run commands or move the window.
    Dispatcher* dispatcher = trusted ? m_dispatcher : nullptr;
    // Captured when the message arrives, so an answer can later be matched to the document that
    // asked.
    const std::uint64_t document = m_document;
    serve_page_message(
        text, dispatcher,
        [this, document](std::string answer) {
            // An answer may be produced on another thread, so it is posted. The document check
            // runs on the UI thread, where m_document changes.
            post([this, document, answer = std::move(answer)] {
                // Ids start again at 1 in every document: an old answer would settle a new
                // document's request.
                if (document != m_document) {
                    trace("answer dropped: the page was loaded again");
                    return;
                }
                post_to_page(answer);
            });
        },
        [this, trusted] {
            // The move loop is modal: it runs after this handler has returned, so the web
            // view's other callbacks are not held up behind it.
            if (trusted) PostMessageW(m_window, k_msg_drag, 0, 0);
        });
}

void Win32Shell::begin_drag() {
    // A hidden window is never moved.
    if (!IsWindowVisible(m_window)) return;
    // A quick click may be over by now: a move loop started then would follow the pointer
    // with no button held.
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    // The high bit means the button is down at this moment.
    if (!(GetAsyncKeyState(button) & 0x8000)) {
        trace("drag ignored: the button is up");
        return;
    }
    trace("drag");
    POINT at{};
    GetCursorPos(&at);
    // Move the window as its caption would.
    ReleaseCapture();
    SendMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
}

void Win32Shell::post_to_page(const std::string& json) {
    // After release_page there is no view, and the message is dropped. Text that is not valid
    // UTF-8 is dropped as well.
    if (!m_view) return;
    const auto wide = utf8_to_wide(json);
    if (wide) m_view->PostWebMessageAsJson(wide->c_str());
}

void Win32Shell::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    // Missing args count as a renderer exit.
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    if (args) args->get_ProcessFailedKind(&kind);
    const PageFailure failure = failure_of(kind);
    const PageAction action = m_health.on_failure(failure);
    // Only renderer or browser exits mark the page as not ready and tell the lifetime. Other kinds
    // still go through PageHealth.
    if (failure == PageFailure::renderer_exited || failure == PageFailure::browser_exited) {
        m_page_ready = false;
        // A page being built would never paint: the window shows, and the recovery in it.
        m_lifetime.page_failed();
    }
    trace("web process failed, kind " + std::to_string(static_cast<int>(kind)));
    // Not from inside the event: a message box there would hold the runtime's callbacks.
    post([this, action] { act(action); });
}

void Win32Shell::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    args->get_NavigationId(&id);
    // A refused navigation never got its id recorded, so its completion is ignored here.
    if (id != m_page_navigation) return;  // an outside navigation that was refused
    BOOL ok = FALSE;
    args->get_IsSuccess(&ok);
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    if (!ok) args->get_WebErrorStatus(&status);
    if (ok) {
        trace("page loaded");
        m_page_ready = true;
        m_health.on_good_load();
        // A rebuilt page shows its window once loaded; the first page's window shows at once.
        m_lifetime.painted();
        m_lifetime.loaded();
        return;
    }
    // Superseded by a later navigation of the page: that one reports for itself.
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return;
    trace("page load failed, status " + std::to_string(static_cast<int>(status)));
    m_page_ready = false;
    // PageHealth decides from its count of recent failures whether to reload, recreate or give up.
    const PageAction action = m_health.on_failure(PageFailure::load_failed);
    // No more tries: the window shows with the message rather than never.
    if (action == PageAction::give_up) m_lifetime.page_failed();
    post([this, action] { act(action); });
}

void Win32Shell::act(PageAction action) {
    switch (action) {
    case PageAction::none:
        return;
    case PageAction::reload:
        // A page let go of in the meantime is built again when the window shows.
        if (!m_lifetime.has_page()) return;
        // A missing view or a failed Navigate falls through to the error message below.
        if (m_view && SUCCEEDED(m_view->Navigate(page_uri().c_str()))) return;
        break;
    case PageAction::recreate:
        if (!m_lifetime.has_page()) return;
        // The runtime is gone with every object of it: start it again as at start-up.
        trace("web view runtime restarted");
        // Views are released before their controller and the controller before the environment.
        // start_web_view then runs the same path as at start-up.
        if (m_controller) m_controller->Close();
        m_view.reset();
        m_controller.reset();
        m_env.reset();
        start_web_view(m_user_data_dir);
        return;
    case PageAction::give_up:
        break;
    }
    // give_up, and reload failures, show PageHealth's message, owned by the window.
    show_message(m_window, wide(m_health.message()), MB_OK | MB_ICONERROR);
}

// A generation of 0 means the page was never let go of, so the plain address is used.
std::wstring Win32Shell::page_uri() const { return m_page_generation ? index_again_uri() : index_uri(); }

Status Win32Shell::hide_main_window() {
    // Runs the body on the UI thread through post and waits for its Status. A window still visible
    // after SW_HIDE is reported as a failure.
    return run_on_ui_and_wait(on_ui_thread(), [this](std::function<void()> fn) { post(std::move(fn)); },
                              [this]() -> Status {
                                  if (!m_window) return fail(k_no_window);
                                  ShowWindow(m_window, SW_HIDE);
                                  if (IsWindowVisible(m_window)) return fail(k_hide_failed);
                                  trace("window hidden");
                                  m_lifetime.hidden(HideReason::player);
                                  return {};
                              });
}

void Win32Shell::request_close() {
    // With no check set, closing at once is always allowed. m_page_ready tells the lifetime
    // whether a page is there to ask the player.
    m_lifetime.close(!m_close_at_once || m_close_at_once(), m_page_ready);
}

void Win32Shell::quit() {
    exit_application(0);
}

void Win32Shell::ask_page_to_quit() {
    trace("close asked of the page");
    // The show is queued before the event, so the queue shows the window first and then delivers
    // the question.
    show_main_window();
    emit(k_quit_request_event, Json());
}

void Win32Shell::hide_while_playing() {
    // Posted, so any thread may call it. The lifetime learns that the game is the reason for
    // hiding.
    post([this] {
        if (!m_window) return;
        ShowWindow(m_window, SW_HIDE);
        trace("window hidden while playing");
        m_lifetime.hidden(HideReason::playing);
    });
}

void Win32Shell::show_main_window() {
    post([this] {
        // PageLifetime decides whether to rebuild the page and when show_window runs. After a
        // runtime failure nothing shows.
        if (m_window && !m_runtime_failed) m_lifetime.show();
    });
}

void Win32Shell::show_window() {
    // A minimised window is restored before being shown and brought forward.
    if (IsIconic(m_window)) ShowWindow(m_window, SW_RESTORE);
    ShowWindow(m_window, SW_SHOW);
    SetForegroundWindow(m_window);
    if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    trace("window shown");
}

void Win32Shell::release_page() {
    // Closing the controller ends the page's renderer; with the environment released too
    // the runtime's whole process group ends once nothing else uses the user data folder.
    ++m_page_generation;
    if (m_controller) m_controller->Close();
    m_view = {};
    m_controller = {};
    m_env = {};
    m_page_ready = false;
    HeapCompact(GetProcessHeap(), 0);
    // Passing -1 for both sizes asks Windows to trim the process's working set as far as it can,
    // after the heap has been compacted.
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
    trace("page released");
}

void Win32Shell::build_page() {
    trace("page rebuilt");
    // m_page_generation is now above 0, so the rebuilt page loads the shown-again address.
    start_web_view(m_user_data_dir);
}

void Win32Shell::exit_application(int code) {
    // Cleanup runs first, on the calling thread, because no destructors or exit handlers run after
    // TerminateProcess.
    if (m_exit_cleanup) m_exit_cleanup();
    trace("exit " + std::to_string(code));
    std::fflush(stdout);
    std::fflush(stderr);
    // The web view's processes notice their host is gone; a running game job is ended by
    // Windows when our handle on it closes.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Reached only if TerminateProcess returns, so the function keeps its noreturn promise.
    std::_Exit(code);
}

Result<std::optional<std::filesystem::path>> Win32Shell::pick_folder_here(const std::string& title) {
    // The dialog needs the window as its owner.
    if (!m_window) return fail(k_no_window);
    Com<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()))) ||
        !dialog)
        return fail(k_picker_failed);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Existing options are kept. The new ones allow only existing file-system folders and leave
    // the current directory unchanged.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
    if (auto wide = utf8_to_wide(title)) dialog->SetTitle(wide->c_str());
    const HRESULT shown = dialog->Show(m_window);
    // Escape and closing the dialog count as no choice.
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::filesystem::path>();
    if (FAILED(shown)) return fail(k_picker_failed);
    Com<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put())) || !item) return fail(k_picker_failed);
    LPWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return fail(k_picker_failed);
    std::filesystem::path chosen(path);
    CoTaskMemFree(path);
    return std::optional<std::filesystem::path>(std::move(chosen));
}

Result<std::optional<std::filesystem::path>> Win32Shell::pick_folder(const std::string& title) {
    // The modal dialog must run on the UI thread, so the call is posted there and the result
    // waited for.
    return run_on_ui_and_wait(on_ui_thread(), [this](std::function<void()> fn) { post(std::move(fn)); },
                              [this, title] { return pick_folder_here(title); });
}

void Win32Shell::emit(const std::string& event, const Json& payload) {
    // The message text is built on the calling thread and delivered on the UI thread. It is
    // dropped if there is no view by then.
    std::string text = event_message(event, payload);
    post([this, text = std::move(text)] { post_to_page(text); });
}

}  // namespace tolvane::shell
