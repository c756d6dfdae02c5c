// A stand-in for the web view loader, for tests under Wine where no web view runs. Built
// against the SDK's own header, it hands the host an environment, a controller and a view
// that record what the host sets, then plays the page: it asks for every asset through the
// host's resource handler, tries to leave the page's origin and open a window, and sends
// the bridge messages of a fixed script, writing each step and every answer and event to a
// transcript (TOLVANE_STANDIN_TRANSCRIPT, one line each). Like the real view it may be called
// only on the thread that created it: any other call is noted and ends the process with 70,
// so a missed hop to the UI thread fails at once.
//   TOLVANE_STANDIN_SCRIPT   "bridge" (the default): the whole play, ending with quit_launcher
//                            "idle": loads the page and waits
//                            "crash": web processes of each kind fail (see crash_step), then
//                            the page sends quit_launcher
//                            "lifetime": the page loads, the host is told the player is in
//                            the game (it must close the controller), a second copy asks to
//                            show twice, the page made again loads, then quit_launcher
//                            "lifetime-crash": the same, the page made again failing once
//                            "loadfail": every load of the page fails; once the host stops
//                            trying, the page sends quit_launcher
//                            "relay": loads the page, then sends every line appended to the
//                            file TOLVANE_STANDIN_INBOX as a page message, so a test can
//                            play the page step by step from outside. While the host has let
//                            go of the page the relay pauses, the lines waiting, and the next
//                            page to load goes on from there. Lines of the test's own go
//                            through even then: "#visible" notes whether the window is
//                            visible, "#show" asks it to show as a second copy does,
//                            "#close" closes it from outside (Alt+F4, the taskbar)
//   TOLVANE_STANDIN_ASSETS   request paths to ask for, separated by "|"
//   TOLVANE_STANDIN_NO_RUNTIME  set: report that no runtime is installed
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "webview2_stubs.h"

namespace {

std::string utf8(const wchar_t* w) {
    if (!w) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

std::string env_text(const wchar_t* name) {
    wchar_t buf[8192];
    const DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
    return n && n < std::size(buf) ? utf8(buf) : std::string();
}

LPWSTR co_string(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void note(const std::string& line) {
    static FILE* out = [] {
        const std::wstring path = wide(env_text(L"TOLVANE_STANDIN_TRANSCRIPT"));
        return path.empty() ? stderr : _wfopen(path.c_str(), L"ab");
    }();
    if (!out) return;
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

DWORD g_ui_thread = 0;

// The real view refuses calls from other threads (RPC_E_WRONG_THREAD); a host that got
// that would wait for an answer that never comes. End at once instead, saying where.
bool off_thread(const char* method) {
    if (!g_ui_thread || GetCurrentThreadId() == g_ui_thread) return false;
    note(std::string("called off its thread: ") + method);
    TerminateProcess(GetCurrentProcess(), 70);
    return true;
}
#define UI_ONLY() \
    if (off_thread(__func__)) return RPC_E_WRONG_THREAD

// How many times the host navigated to its page, over every view it made; how many
// environments it made; anything the host did to get its page back (either of the two).
int g_navigations = 0;
int g_environments = 0;
int g_host_tries = 0;

// Work for later on the host's UI thread, in order: as the real view calls back.
std::deque<std::function<void()>> g_later;
void CALLBACK run_later(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (g_later.empty()) return;
    auto fn = std::move(g_later.front());
    g_later.pop_front();
    fn();
}
void later(std::function<void()> fn) {
    g_later.push_back(std::move(fn));
    SetTimer(nullptr, 0, 1, run_later);
}

// A COM object implementing `Base` (a stub) and answering for the listed interfaces.
template <class Base, class... Also>
struct Obj : Base {
    std::atomic<ULONG> refs{1};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, __uuidof(IUnknown))) *out = static_cast<IUnknown*>(static_cast<Base*>(this));
        ((IsEqualIID(riid, __uuidof(Also)) ? (void)(*out = static_cast<Also*>(this)) : (void)0), ...);
        if (!*out) return E_NOINTERFACE;
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Obj() = default;
};

template <class T>
void keep(T*& slot, T* p) {
    if (p) p->AddRef();
    if (slot) slot->Release();
    slot = p;
}

struct Response : Obj<StubICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponse> {
    IStream* body = nullptr;
    int status = 0;
    std::string headers;
    ~Response() override {
        if (body) body->Release();
    }
};

struct Request : Obj<StubICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequest> {
    std::wstring uri;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
        *out = co_string(L"GET");
        return S_OK;
    }
};

struct ResourceArgs : Obj<StubICoreWebView2WebResourceRequestedEventArgs, ICoreWebView2WebResourceRequestedEventArgs> {
    Request* request = nullptr;
    ICoreWebView2WebResourceResponse* response = nullptr;
    ~ResourceArgs() override {
        if (request) request->Release();
        if (response) response->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        request->AddRef();
        *out = request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
        keep(response, r);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
};

struct NavigationArgs : Obj<StubICoreWebView2NavigationStartingEventArgs, ICoreWebView2NavigationStartingEventArgs> {
    std::wstring uri;
    UINT64 id = 0;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = id;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
        cancel = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
        *v = cancel;
        return S_OK;
    }
};

struct NewWindowArgs : Obj<StubICoreWebView2NewWindowRequestedEventArgs, ICoreWebView2NewWindowRequestedEventArgs> {
    BOOL handled = FALSE;
    ICoreWebView2* opened = nullptr;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(L"https://example.com/popup");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
        handled = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* v) override {
        opened = v;
        return S_OK;
    }
};

struct MessageArgs : Obj<StubICoreWebView2WebMessageReceivedEventArgs, ICoreWebView2WebMessageReceivedEventArgs> {
    std::wstring source, text;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        *out = co_string(text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        // What the page's postMessage(string) arrives as: a JSON string.
        std::wstring quoted = L"\"";
        for (wchar_t c : text) {
            if (c == L'"' || c == L'\\') quoted += L'\\';
            quoted += c;
        }
        *out = co_string(quoted + L"\"");
        return S_OK;
    }
};

struct NavigationDoneArgs : Obj<StubICoreWebView2NavigationCompletedEventArgs, ICoreWebView2NavigationCompletedEventArgs> {
    UINT64 id = 0;
    BOOL ok = TRUE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
        *out = ok;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
        *out = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = id;
        return S_OK;
    }
};

struct ProcessFailedArgs : Obj<StubICoreWebView2ProcessFailedEventArgs, ICoreWebView2ProcessFailedEventArgs> {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
        *out = kind;
        return S_OK;
    }
};

struct Settings : Obj<StubICoreWebView2Settings6, ICoreWebView2Settings, ICoreWebView2Settings2, ICoreWebView2Settings3,
                      ICoreWebView2Settings4, ICoreWebView2Settings5, ICoreWebView2Settings6> {
    static HRESULT set(const char* name, BOOL v) {
        if (off_thread(name)) return RPC_E_WRONG_THREAD;
        note(std::string("setting ") + name + "=" + (v ? "1" : "0"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return set("IsScriptEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set("IsWebMessageEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return set("AreDefaultScriptDialogsEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("IsStatusBarEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("AreDevToolsEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return set("AreDefaultContextMenusEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("IsZoomControlEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return set("IsBuiltInErrorPageEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override { return set("AreBrowserAcceleratorKeysEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) override { return set("IsPasswordAutosaveEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) override { return set("IsGeneralAutofillEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) override { return set("IsPinchZoomEnabled", v); }
    HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) override { return set("IsSwipeNavigationEnabled", v); }
};

struct Environment;

// One step of the page's script: a message and where it claims to come from.
struct PageMessage {
    std::string text;
    bool foreign = false;
    bool answered = true;      // false: the host sends nothing back
    bool reload_after = false;  // the page is loaded again before the answer can come
};

const std::vector<PageMessage> k_messages = {
    {R"({"id":1,"cmd":"snapshot","args":{}})"},
    {R"({"id":2,"cmd":"no_such_command","args":{}})"},
    {R"({"id":3,"cmd":"queue","args":{"mods":"ไม่ใช่รายการ"}})"},
    {"not a request"},
    {R"({"id":5,"cmd":"snapshot","args":{}})", true},
    {R"({"id":6,"cmd":"find_game_folder","args":{}})"},
    // A click on the title strip, over before the host sees it: no button is down.
    {R"({"window":"drag"})", false, false},
    {R"({"id":7,"cmd":"hide_window","args":{}})"},
    {R"({"id":9,"cmd":"snapshot","args":{}})", false, false, true},
    {R"({"id":8,"cmd":"quit_launcher","args":{}})"},
};

struct View : Obj<StubICoreWebView2, ICoreWebView2> {
    Environment* env = nullptr;
    HWND parent = nullptr;
    Settings* settings = new Settings;
    std::vector<std::wstring> filters;
    ICoreWebView2WebResourceRequestedEventHandler* on_resource = nullptr;
    ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
    ICoreWebView2NavigationStartingEventHandler* on_frame_navigation = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
    ICoreWebView2ProcessFailedEventHandler* on_process_failed = nullptr;
    ICoreWebView2NavigationCompletedEventHandler* on_navigation_completed = nullptr;
    std::wstring origin;
    bool loaded = false;
    std::size_t next_message = 0;
    bool awaiting_answer = false;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        UI_ONLY();
        settings->AddRef();
        *out = settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                  ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        UI_ONLY();
        const std::string text = utf8(script);
        const bool bridge = text.find("window.chrome.webview") != std::string::npos &&
                            text.find("\"tolvaneShell\"") != std::string::npos;
        note(std::string("document script added: ") + (bridge ? "webview bridge" : "other"));
        if (done) done->Invoke(S_OK, L"1");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        UI_ONLY();
        filters.emplace_back(uri);
        note("resource filter " + utf8(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                       EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_resource, h);
        if (t) t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_navigation, h);
        if (t) t->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                          EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_frame_navigation, h);
        if (t) t->value = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h, EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_new_window, h);
        if (t) t->value = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_message, h);
        if (t) t->value = 5;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_process_failed, h);
        if (t) t->value = 6;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                      EventRegistrationToken* t) override {
        UI_ONLY();
        keep(on_navigation_completed, h);
        if (t) t->value = 7;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        UI_ONLY();
        note("to page as string: " + utf8(text));
        return S_OK;
    }

    // A navigation that starts; one the host cancels ends as the real view ends it.
    bool navigation_cancelled(ICoreWebView2NavigationStartingEventHandler* h, const std::wstring& uri,
                              UINT64 id = 0) {
        static UINT64 next_id = 100;
        auto* args = new NavigationArgs;
        args->uri = uri;
        args->id = id ? id : next_id++;
        if (h) h->Invoke(this, args);
        const bool cancelled = args->cancel;
        if (cancelled && h == on_navigation) complete(args->id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        args->Release();
        return cancelled;
    }
    void complete(UINT64 id, bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN) {
        auto* args = new NavigationDoneArgs;
        args->id = id;
        args->ok = ok ? TRUE : FALSE;
        args->status = status;
        if (on_navigation_completed) on_navigation_completed->Invoke(this, args);
        args->Release();
    }
    int failures = 0;
    void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        ++failures;
        note("web process failed " + std::to_string(failures) + " kind " + std::to_string(static_cast<int>(kind)));
        auto* args = new ProcessFailedArgs;
        args->kind = kind;
        if (on_process_failed) on_process_failed->Invoke(this, args);
        args->Release();
    }
    // Once the host is back in its loop: if it has not tried to get its page back since (a
    // navigation, a new environment), the page quits.
    void quit_unless_navigated() {
        AddRef();
        later([this, seen = g_host_tries] {
            if (g_host_tries == seen) {
                note("host stopped trying");
                next_message = k_messages.size() - 1;
                send_next();
            }
            Release();
        });
    }
    void crash_step(UINT64 id);
    void request(const std::string& path);
    void play();
    void lifetime_step(UINT64 id);
    void send_next();
};

struct Environment : Obj<StubICoreWebView2Environment, ICoreWebView2Environment> {
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* body, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        UI_ONLY();
        auto* r = new Response;
        r->body = body;
        if (body) body->AddRef();
        r->status = status;
        r->headers = utf8(headers);
        (void)reason;
        *out = r;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        *out = co_string(L"120.0.0.0 stand-in");
        return S_OK;
    }
};

void pause_relay(View* view);

struct Controller : Obj<StubICoreWebView2Controller2, ICoreWebView2Controller, ICoreWebView2Controller2> {
    View* view = nullptr;
    RECT bounds{};
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        UI_ONLY();
        view->AddRef();
        *out = view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        UI_ONLY();
        if (!EqualRect(&r, &bounds))
            note("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        bounds = r;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
        *r = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
        UI_ONLY();
        note(std::string("visible ") + (v ? "1" : "0"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        UI_ONLY();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        UI_ONLY();
        note("background " + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) + "," +
             std::to_string(c.A));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        UI_ONLY();
        note("controller closed");
        pause_relay(view);
        if (env_text(L"TOLVANE_STANDIN_SCRIPT").starts_with("lifetime")) {
            // A second copy asks to show, twice, while the page is being made again.
            HWND root = GetAncestor(view->parent, GA_ROOT);
            later([root] {
                PostMessageW(root, WM_APP + 2, 0, 0);
                PostMessageW(root, WM_APP + 2, 0, 0);
            });
        }
        return S_OK;
    }
};

HRESULT Environment::CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    UI_ONLY();
    note(std::string("controller parent ") + (IsWindow(parent) ? "is a window" : "is not a window"));
    auto* view = new View;
    view->env = this;
    view->parent = parent;
    AddRef();
    auto* controller = new Controller;
    controller->view = view;
    done->AddRef();
    later([done, controller] {
        done->Invoke(S_OK, controller);
        done->Release();
    });
    return S_OK;
}

HRESULT View::Navigate(LPCWSTR uri) {
    UI_ONLY();
    note("navigate " + utf8(uri));
    const std::wstring u(uri);
    const auto host_end = u.find(L'/', u.find(L"://") + 3);
    origin = u.substr(0, host_end);
    const UINT64 id = static_cast<UINT64>(++g_navigations);
    ++g_host_tries;
    AddRef();
    later([this, u, id] {
        const std::string mode = env_text(L"TOLVANE_STANDIN_SCRIPT");
        if (navigation_cancelled(on_navigation, u, id)) {
            note("own page cancelled");
        } else if (mode == "loadfail") {
            note("page load failed");
            complete(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
            quit_unless_navigated();
        } else if (mode.starts_with("lifetime")) {
            lifetime_step(id);
        } else if (mode == "crash") {
            crash_step(id);
        } else if (!loaded) {
            loaded = true;
            complete(id, true);
            play();
        }
        Release();
    });
    return S_OK;
}

// The crash play, one step per load of the page: the runtime's own helpers and a hang come
// and go; the page's process exits (reloaded); the whole runtime exits (made anew); the
// page's process exits once more (reloaded, the count having started afresh with the last
// good load) and again before that reload has loaded (the message).
void View::crash_step(UINT64 id) {
    const int step = g_navigations;
    if (step <= 3) complete(id, true);
    switch (step) {
    case 1:
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED);
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        break;
    case 2:
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        break;
    default:
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        break;
    }
    quit_unless_navigated();
}

void View::request(const std::string& path) {
    const std::wstring uri = origin + wide(path);
    bool filtered = false;
    for (const auto& f : filters) {
        const std::wstring prefix = f.substr(0, f.find(L'*'));
        if (uri.starts_with(prefix)) filtered = true;
    }
    if (!filtered || !on_resource) {
        note("resource " + path + " not filtered");
        return;
    }
    auto* args = new ResourceArgs;
    args->request = new Request;
    args->request->uri = uri;
    on_resource->Invoke(this, args);
    auto* response = static_cast<Response*>(args->response);
    if (!response) {
        note("resource " + path + " no response");
    } else {
        std::string type, csp;
        std::size_t at = 0;
        while (at < response->headers.size()) {
            std::size_t end = response->headers.find("\r\n", at);
            if (end == std::string::npos) end = response->headers.size();
            const std::string line = response->headers.substr(at, end - at);
            if (line.starts_with("Content-Type: ")) type = line.substr(14);
            if (line.starts_with("Content-Security-Policy: ")) csp = line.substr(25);
            at = end + 2;
        }
        ULONGLONG size = 0;
        if (response->body) {
            char buf[4096];
            ULONG got = 0;
            while (SUCCEEDED(response->body->Read(buf, sizeof buf, &got)) && got > 0) size += got;
        }
        note("resource " + path + " status=" + std::to_string(response->status) + " type=" + type + " bytes=" +
             std::to_string(size) + " csp=" + csp);
    }
    args->Release();
}

// The relay: the inbox file is read on the UI thread, as the page's messages arrive there.
// Where it has read to outlives the page, as the inbox outlives it.
View* g_relay_view = nullptr;
HWND g_relay_root = nullptr;
std::string g_relay_pending;
LONGLONG g_relay_offset = 0;

void CALLBACK relay_tick(HWND, UINT, UINT_PTR, DWORD) {
    HANDLE f = CreateFileW(wide(env_text(L"TOLVANE_STANDIN_INBOX")).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER at{};
    at.QuadPart = g_relay_offset;
    char buf[4096];
    DWORD got = 0;
    if (SetFilePointerEx(f, at, nullptr, FILE_BEGIN))
        while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
            g_relay_pending.append(buf, got);
            g_relay_offset += got;
        }
    CloseHandle(f);
    // Without a page, the page's lines wait in order for the next one; the test's own go on.
    std::string waiting;
    for (std::size_t nl; (nl = g_relay_pending.find('\n')) != std::string::npos;) {
        const std::string line = g_relay_pending.substr(0, nl);
        g_relay_pending.erase(0, nl + 1);
        if (line == "#visible") {
            note(std::string("window visible: ") + (IsWindowVisible(g_relay_root) ? "yes" : "no"));
            continue;
        }
        if (line == "#show") {
            note("second copy asks to show");
            PostMessageW(g_relay_root, WM_APP + 2, 0, 0);
            continue;
        }
        if (line == "#close") {
            note("closed from outside");
            PostMessageW(g_relay_root, WM_CLOSE, 0, 0);
            continue;
        }
        // The host may let go of the page while a message is handled.
        View* view = g_relay_view;
        if (!view) {
            waiting += line + "\n";
            continue;
        }
        if (!view->on_message) continue;
        note("from page: " + line);
        auto* args = new MessageArgs;
        args->source = view->origin + L"/index.html";
        args->text = wide(line);
        view->AddRef();
        view->on_message->Invoke(view, args);
        view->Release();
        args->Release();
    }
    g_relay_pending.insert(0, waiting);
}

void start_relay(View* view) {
    static bool ticking = false;
    view->AddRef();
    if (g_relay_view) g_relay_view->Release();
    g_relay_view = view;
    g_relay_root = GetAncestor(view->parent, GA_ROOT);
    if (!ticking) SetTimer(nullptr, 0, 50, relay_tick);
    ticking = true;
    note("relay ready");
}

// The page is let go of: what it had not answered yet is lost with it, as in a real page.
void pause_relay(View* view) {
    if (!view || view != g_relay_view) return;
    g_relay_view = nullptr;
    view->Release();
    note("relay paused");
}

void View::play() {
    const std::string mode = env_text(L"TOLVANE_STANDIN_SCRIPT");
    note("page loading");
    std::string assets = env_text(L"TOLVANE_STANDIN_ASSETS");
    std::size_t at = 0;
    while (!assets.empty() && at <= assets.size()) {
        std::size_t end = assets.find('|', at);
        if (end == std::string::npos) end = assets.size();
        request(assets.substr(at, end - at));
        at = end + 1;
    }
    if (mode == "idle") {
        note("ready");
        return;
    }
    if (mode == "relay") {
        start_relay(this);
        return;
    }
    for (const std::wstring uri : {L"https://example.com/", L"file:///C:/windows/win.ini", L"data:text/html,hello",
                                   L"javascript:alert(1)", L"https://launcher.tolvane.invalid.example.com/index.html"}) {
        note("navigation " + utf8(uri.c_str()) + (navigation_cancelled(on_navigation, uri) ? " cancelled" : " allowed"));
    }
    note(std::string("frame navigation https://example.com/") +
         (navigation_cancelled(on_frame_navigation, L"https://example.com/") ? " cancelled" : " allowed"));
    auto* popup = new NewWindowArgs;
    if (on_new_window) on_new_window->Invoke(this, popup);
    note(std::string("new window ") + (popup->handled && !popup->opened ? "refused" : "allowed"));
    popup->Release();
    AddRef();
    later([this] {
        send_next();
        Release();
    });
}

// Every load of the lifetime scripts, counted across the pages the host makes.
void View::lifetime_step(UINT64 id) {
    static int loads = 0;
    const int load = ++loads;
    HWND root = GetAncestor(parent, GA_ROOT);
    auto visible = [root] { return std::string(IsWindowVisible(root) ? "yes" : "no"); };
    if (load == 2 && env_text(L"TOLVANE_STANDIN_SCRIPT") == "lifetime-crash") {
        fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        AddRef();
        later([this, visible] {
            note("window visible after failure: " + visible());
            Release();
        });
        return;
    }
    if (load > 1) note("window visible before paint: " + visible());
    complete(id, true);
    note("page painted " + std::to_string(load));
    if (load == 1) {
        // The server reports the player connected.
        PostMessageW(root, WM_APP + 9, 0, 0);
        return;
    }
    AddRef();
    later([this, visible] {
        note("window visible after paint: " + visible());
        next_message = k_messages.size() - 1;
        send_next();
        Release();
    });
}

void View::send_next() {
    if (next_message >= k_messages.size() || !on_message) return;
    const PageMessage& m = k_messages[next_message++];
    note(std::string("from page") + (m.foreign ? " (foreign)" : "") + ": " + m.text);
    auto* args = new MessageArgs;
    args->source = m.foreign ? L"https://example.com/" : origin + L"/index.html";
    args->text = wide(m.text);
    awaiting_answer = m.answered;
    on_message->Invoke(this, args);
    args->Release();
    if (m.reload_after) {
        // The page reloads (its own location.reload()) while the command is under way.
        note("page reloads");
        const UINT64 id = static_cast<UINT64>(++g_navigations);
        if (!navigation_cancelled(on_navigation, origin + L"/index.html", id)) complete(id, true);
    }
    if (!m.answered) {
        AddRef();
        later([this] {
            send_next();
            Release();
        });
    }
}

HRESULT View::PostWebMessageAsJson(LPCWSTR json) {
    UI_ONLY();
    const std::string text = utf8(json);
    note("to page: " + text);
    // An answer (not an event) lets the script go on, once the host is back in its loop.
    if (awaiting_answer && text.starts_with("{\"id\"")) {
        awaiting_answer = false;
        const bool after_hide = next_message > 0 && k_messages[next_message - 1].text.find("hide_window") != std::string::npos;
        AddRef();
        later([this, after_hide] {
            if (after_hide) note(std::string("window visible after hide: ") + (IsWindowVisible(GetAncestor(parent, GA_ROOT)) ? "yes" : "no"));
            send_next();
            Release();
        });
    }
    return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (!env_text(L"TOLVANE_STANDIN_NO_RUNTIME").empty()) {
        *version = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    *version = co_string(L"120.0.0.0 stand-in");
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // The thread that creates the environment is the one every later call must come from.
    if (!g_ui_thread) g_ui_thread = GetCurrentThreadId();
    if (off_thread("CreateCoreWebView2EnvironmentWithOptions")) return RPC_E_WRONG_THREAD;
    ++g_host_tries;
    note("environment " + std::to_string(++g_environments) + " browser folder " +
         (browser_folder ? utf8(browser_folder) : "(default)") + ", options " + (options ? "given" : "none"));
    note("user data folder " + utf8(user_data_folder));
    auto* environment = new Environment;
    done->AddRef();
    later([done, environment] {
        done->Invoke(S_OK, environment);
        done->Release();
    });
    return S_OK;
}
