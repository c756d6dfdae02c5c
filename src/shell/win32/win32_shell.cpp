#include "shell/win32/win32_shell.h"

#include <shlwapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "base/settings.h"
#include "platform/windows/wide.h"
#include "shell/common/bridge.h"
#include "shell/common/page.h"

namespace tolvane::shell {

using platform::windows::utf8_to_wide;
using platform::windows::wide_to_utf8;

const wchar_t* const k_runtime_missing_text =
    L"Launcher ต้องใช้ Microsoft Edge WebView2 Runtime แต่ไม่พบในเครื่องนี้ หรือรุ่นที่มีเก่าเกินไป\n\n"
    L"โปรดติดตั้งรุ่นล่าสุด (Evergreen) จากหน้าดาวน์โหลดทางการ\n"
    L"https://developer.microsoft.com/microsoft-edge/webview2/\n"
    L"แล้วเปิด Launcher อีกครั้ง";

namespace {

constexpr const wchar_t* k_page_crashed_text =
    L"หน้า Launcher หยุดทำงานซ้ำ ๆ\nโปรดปิด Launcher แล้วเปิดใหม่อีกครั้ง";
constexpr DWORD k_style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

std::wstring index_uri() { return std::wstring(k_app_origin) + L"/index.html"; }
// The page built again leaves the update check to the launcher's next start.
std::wstring index_again_uri() { return index_uri() + L"#shown-again"; }

// True for addresses inside the page's origin, and nothing else (no other scheme, host, port
// or a user part that merely starts the same way).
bool in_app_origin(const wchar_t* uri) {
    if (!uri) return false;
    const std::wstring prefix = std::wstring(k_app_origin) + L"/";
    return std::wstring_view(uri).starts_with(prefix);
}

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

void show_message(HWND owner, const std::wstring& text, UINT flags) {
#ifdef TOLVANE_DEV_BUILD
    // Tests read the message instead of a box nobody can press.
    if (const wchar_t* file = _wgetenv(L"TOLVANE_DEV_MESSAGE_FILE"); file && *file) {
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

Win32Shell::Win32Shell() : m_ui_thread(GetCurrentThreadId()), m_lifetime(*this, page_policy_from_environment()) {
#ifdef TOLVANE_DEV_BUILD
    m_trace = _wgetenv(L"TOLVANE_SHELL_TRACE") != nullptr;
#endif
}

void Win32Shell::trace(const std::string& line) const {
    if (!m_trace) return;
    std::fprintf(stderr, "tolvane-launcher: %s\n", line.c_str());
    std::fflush(stderr);
}

std::wstring Win32Shell::window_class(const std::wstring& instance_key) { return L"TolvaneLauncher:" + instance_key; }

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
    wc.hbrBackground = CreateSolidBrush(RGB(k_ink_rgb[0], k_ink_rgb[1], k_ink_rgb[2]));
    wc.lpszClassName = class_name.c_str();
    if (!RegisterClassExW(&wc)) return fail("launcher window");

    // Logical pixels: the size scales with the monitor the window opens on.
    const POINT origin{0, 0};
    HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    UINT dpi = GetDpiForSystem();
    const int width = MulDiv(k_window_width, static_cast<int>(dpi), 96);
    const int height = MulDiv(k_window_height, static_cast<int>(dpi), 96);
    const RECT& work = mi.rcWork;
    const int x = work.left + ((work.right - work.left) - width) / 2;
    const int y = work.top + ((work.bottom - work.top) - height) / 2;

    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, class_name.c_str(), L"Tolvane ZU-ZU", k_style, x, y, width, height,
                                nullptr, nullptr, module, this);
    if (!hwnd) return fail("launcher window");
    {
        std::lock_guard l(m_queue_mutex);
        m_window = hwnd;
    }
    // The taskbar and Alt+Tab ask the window itself, not its class.
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    // On a monitor whose scale differs from the system's, the window takes that monitor's.
    const UINT window_dpi = GetDpiForWindow(hwnd);
    if (window_dpi && window_dpi != dpi) {
        SetWindowPos(hwnd, nullptr, 0, 0, MulDiv(k_window_width, static_cast<int>(window_dpi), 96),
                     MulDiv(k_window_height, static_cast<int>(window_dpi), 96), SWP_NOMOVE | SWP_NOZORDER);
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    UpdateWindow(hwnd);
    trace("window created");
    PostMessageW(hwnd, k_msg_run, 0, 0);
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
    if (!self || !self->m_window) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
}

LRESULT Win32Shell::handle(UINT msg, WPARAM wp, LPARAM lp) {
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
#ifdef TOLVANE_DEV_BUILD
    case k_msg_dev_playing:
        hide_while_playing();
        return 0;
#endif
    case WM_CLOSE:
        // Alt+F4, the taskbar's close: the same as the quit button.
        exit_application(0);
    case WM_SYSCOMMAND:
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
        fit_web_view();
        return 0;
    case WM_DPICHANGED: {
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(m_window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SETFOCUS:
        if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, msg, wp, lp);
}

void Win32Shell::fit_web_view() {
    if (!m_controller) return;
    RECT bounds{};
    GetClientRect(m_window, &bounds);
    m_controller->put_Bounds(bounds);
}

void Win32Shell::fail_runtime(HRESULT hr) {
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    trace(std::string("web view runtime unavailable ") + code);
    if (m_window) ShowWindow(m_window, SW_HIDE);
    show_message(nullptr, k_runtime_missing_text, MB_OK | MB_ICONERROR);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    std::_Exit(1);
}

void Win32Shell::start_web_view(const std::filesystem::path& user_data_dir) {
    // By absolute path: the loader ships beside the program; nothing comes from the
    // current folder or the search path.
    wchar_t exe[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
    if (n == 0 || n >= std::size(exe)) fail_runtime(HRESULT_FROM_WIN32(GetLastError()));
    const std::filesystem::path loader_path = std::filesystem::path(exe).parent_path() / L"WebView2Loader.dll";
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader) fail_runtime(HRESULT_FROM_WIN32(GetLastError()));
    auto version_fn = reinterpret_cast<BrowserVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create_fn = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!version_fn || !create_fn) fail_runtime(E_NOINTERFACE);
    LPWSTR version = nullptr;
    const HRESULT vhr = version_fn(nullptr, &version);
    const std::string version_text = taken_text(version);
    if (FAILED(vhr) || version_text.empty()) fail_runtime(FAILED(vhr) ? vhr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    trace("web view runtime " + version_text);

    std::error_code ec;
    std::filesystem::create_directories(user_data_dir, ec);
    // A page let go of while it was being made is not kept when it arrives.
    const unsigned generation = m_page_generation;
    const HRESULT hr = create_fn(
        nullptr, user_data_dir.c_str(), nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this, generation](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
                if (FAILED(result) || !env) fail_runtime(FAILED(result) ? result : E_FAIL);
                if (generation != m_page_generation) return S_OK;
                env->AddRef();
                m_env = Com<ICoreWebView2Environment>::adopt(env);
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
                if (FAILED(chr)) fail_runtime(chr);
                return S_OK;
            }).get());
    if (FAILED(hr)) fail_runtime(hr);
}

HRESULT Win32Shell::on_controller(ICoreWebView2Controller* controller) {
    controller->AddRef();
    m_controller = Com<ICoreWebView2Controller>::adopt(controller);
    if (FAILED(m_controller->get_CoreWebView2(m_view.put())) || !m_view) fail_runtime(E_FAIL);

    if (auto c2 = m_controller.query<ICoreWebView2Controller2>()) {
        c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, k_ink_rgb[0], k_ink_rgb[1], k_ink_rgb[2]});
    }
    Com<ICoreWebView2Settings> settings;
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

    const std::wstring script = utf8_to_wide(bridge_script(BridgeTransport::webview)).value_or(L"");
    m_view->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);

    const std::wstring filter = std::wstring(k_app_origin) + L"/*";
    m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    m_view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                serve_resource(args);
                return S_OK;
            }).get(),
        &token);
    auto refuse_outside = [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        const bool inside = in_app_origin(uri);
        const std::string text = taken_text(uri);
        if (!inside) {
            // The window shows the launcher's own page and nothing else.
            args->put_Cancel(TRUE);
            trace("navigation refused: " + text);
        }
        return S_OK;
    };
    m_view->add_NavigationStarting(handler<ICoreWebView2NavigationStartingEventHandler>(refuse_outside).get(), &token);
    m_view->add_FrameNavigationStarting(handler<ICoreWebView2NavigationStartingEventHandler>(refuse_outside).get(),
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
                                  [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
                                      on_process_failed();
                                      m_lifetime.page_failed();
                                      return S_OK;
                                  }).get(),
                              &token);
    // A rebuilt page shows its window once loaded; the first page's window shows at once.
    m_view->add_NavigationCompleted(handler<ICoreWebView2NavigationCompletedEventHandler>(
                                        [this](ICoreWebView2* view, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                                            if (view == m_view.get()) m_lifetime.painted();
                                            return S_OK;
                                        }).get(),
                                    &token);

    fit_web_view();
    m_controller->put_IsVisible(TRUE);
    const HRESULT hr = m_view->Navigate((m_page_generation ? index_again_uri() : index_uri()).c_str());
    trace(SUCCEEDED(hr) ? "page requested" : "page request failed");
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
        constexpr std::size_t origin_length = std::char_traits<wchar_t>::length(k_app_origin);
        asset = page_asset(std::string_view(uri).substr(origin_length));
    }
    Com<ICoreWebView2WebResourceResponse> response;
    if (!asset) {
        m_env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", response.put());
    } else {
        Com<IStream> body = Com<IStream>::adopt(
            SHCreateMemStream(asset->data, static_cast<UINT>(asset->size)));
        const std::wstring headers = L"Content-Type: " + utf8_to_wide(asset->mime).value_or(L"application/octet-stream") +
                                     L"\r\nContent-Security-Policy: " + utf8_to_wide(k_page_csp).value_or(L"") +
                                     L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
        m_env->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(), response.put());
    }
    if (response) args->put_Response(response.get());
}

void Win32Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    args->get_Source(&source);
    const bool trusted = in_app_origin(source);
    taken_text(source);
    LPWSTR message = nullptr;
    const HRESULT hr = args->TryGetWebMessageAsString(&message);
    std::string text = SUCCEEDED(hr) ? taken_text(message) : std::string();
    if (!SUCCEEDED(hr)) taken_text(message);
    // Only the launcher's own page may run commands or move the window.
    Dispatcher* dispatcher = trusted ? m_dispatcher : nullptr;
    serve_page_message(
        text, dispatcher,
        [this](std::string answer) { post([this, answer = std::move(answer)] { post_to_page(answer); }); },
        [this, trusted] {
            if (!trusted || !IsWindowVisible(m_window)) return;
            // The page's title strip was pressed: move the window as its caption would.
            ReleaseCapture();
            SendMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        });
}

void Win32Shell::post_to_page(const std::string& json) {
    if (!m_view) return;
    const auto wide = utf8_to_wide(json);
    if (wide) m_view->PostWebMessageAsJson(wide->c_str());
}

void Win32Shell::on_process_failed() {
    // The page holds no state of its own: a fresh copy picks up from the next snapshot.
    // A page that keeps failing gets a message rather than a blank window.
    ++m_page_crashes;
    trace("web process failed");
    if (m_page_crashes == 1 && m_view && SUCCEEDED(m_view->Navigate(index_uri().c_str()))) return;
    show_message(m_window, k_page_crashed_text, MB_OK | MB_ICONERROR);
}

Status Win32Shell::hide_main_window() {
    auto hide = [this]() -> Status {
        if (!m_window) return fail(k_no_window);
        ShowWindow(m_window, SW_HIDE);
        if (IsWindowVisible(m_window)) return fail(k_hide_failed);
        trace("window hidden");
        m_lifetime.hidden(HideReason::player);
        return {};
    };
    if (on_ui_thread()) return hide();
    auto promise = std::make_shared<std::promise<Status>>();
    auto answer = promise->get_future();
    post([promise, hide] { promise->set_value(hide()); });
    return answer.get();
}

void Win32Shell::hide_while_playing() {
    post([this] {
        if (!m_window) return;
        ShowWindow(m_window, SW_HIDE);
        trace("window hidden while playing");
        m_lifetime.hidden(HideReason::playing);
    });
}

void Win32Shell::show_main_window() {
    post([this] {
        if (m_window) m_lifetime.show();
    });
}

void Win32Shell::show_window() {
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
    HeapCompact(GetProcessHeap(), 0);
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
    trace("page released");
}

void Win32Shell::build_page() {
    trace("page rebuilt");
    start_web_view(m_user_data_dir);
}

void Win32Shell::exit_application(int code) {
    trace("exit " + std::to_string(code));
    std::fflush(stdout);
    std::fflush(stderr);
    // The web view's processes notice their host is gone; a running game job is ended by
    // Windows when our handle on it closes.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

Result<std::optional<std::filesystem::path>> Win32Shell::pick_folder_here(const std::string& title) {
    if (!m_window) return fail(k_no_window);
    Com<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()))) ||
        !dialog)
        return fail(k_picker_failed);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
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
    using FolderResult = Result<std::optional<std::filesystem::path>>;
    if (on_ui_thread()) return pick_folder_here(title);
    auto promise = std::make_shared<std::promise<FolderResult>>();
    auto answer = promise->get_future();
    post([this, promise, title] { promise->set_value(pick_folder_here(title)); });
    return answer.get();
}

void Win32Shell::emit(const std::string& event, const Json& payload) {
    std::string text = event_message(event, payload);
    post([this, text = std::move(text)] { post_to_page(text); });
}

}  // namespace tolvane::shell
