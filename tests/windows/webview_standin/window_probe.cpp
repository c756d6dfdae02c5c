// Drives tolvane-launcher.exe inside one Wine prefix and reports what its window did, one
// "key value" line each on standard output:
//   window_probe LAUNCHER.exe STDERR_FILE SCREEN.bmp DPI
// Sets the display scale to DPI, starts the launcher (its standard error into STDERR_FILE),
// waits for its window, saves the screen with the window on it, hides the window, starts a
// second copy (which must show the first and end), then works the tray icon as the
// notification area does: a single click, a double click, a right click and the menu's exit
// item by the keyboard. Then a fresh copy is closed as Alt+F4 closes it, and one is started
// while another process holds the guard's name closed to this user.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The launcher's own messages (src/shell/win32/win32_shell.h).
constexpr UINT k_msg_run = WM_APP + 1;
constexpr UINT k_msg_tray = WM_APP + 3;

std::wstring own_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    LPWSTR sid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid);
    std::wstring text = sid ? sid : L"";
    LocalFree(sid);
    return text;
}

// "user-only" when the running copy's guard admits this user alone, by an explicit list
// that inherits nothing; else what was found.
std::string guard_access(const std::wstring& sid) {
    const std::wstring name = L"Local\\tolvane-launcher-" + sid;
    HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, name.c_str());
    if (!mutex) return "unopened-" + std::to_string(GetLastError());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string result = "unread";
    if (GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
        ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd, &control, &revision);
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr);
        const std::wstring want_ace = L"(A;;GA;;;" + sid + L")";
        const std::wstring got = text ? text : L"";
        const bool only_user = dacl && dacl->AceCount == 1 && got.find(want_ace) != std::wstring::npos;
        result = (control & SE_DACL_PROTECTED) && only_user ? "user-only" : "other";
        if (result != "user-only") {
            const int n = WideCharToMultiByte(CP_UTF8, 0, got.c_str(), -1, nullptr, 0, nullptr, nullptr);
            std::string utf8(n > 0 ? n - 1 : 0, '\0');
            WideCharToMultiByte(CP_UTF8, 0, got.c_str(), -1, utf8.data(), n, nullptr, nullptr);
            result += ":" + utf8;
        }
        LocalFree(text);
        LocalFree(sd);
    }
    CloseHandle(mutex);
    return result;
}

HWND menu_of(DWORD pid) {
    struct Look {
        DWORD pid;
        HWND found;
    } look{pid, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            auto* l = reinterpret_cast<Look*>(lp);
            wchar_t cls[16]{};
            GetClassNameW(hwnd, cls, 16);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner == l->pid && std::wstring(cls) == L"#32768" && IsWindowVisible(hwnd)) {
                l->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&look));
    return look.found;
}

void key(HWND target, WPARAM vk) {
    PostMessageW(target, WM_KEYDOWN, vk, 1);
    PostMessageW(target, WM_KEYUP, vk, 1 | (3u << 30));
}

struct Found {
    DWORD pid;
    HWND window;
    int count;
};

BOOL CALLBACK find_window(HWND hwnd, LPARAM lp) {
    auto* f = reinterpret_cast<Found*>(lp);
    wchar_t title[64]{};
    GetWindowTextW(hwnd, title, 64);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (std::wstring(title) == L"Tolvane ZU-ZU") {
        ++f->count;
        if (pid == f->pid) f->window = hwnd;
    }
    return TRUE;
}

Found windows_of(DWORD pid) {
    Found f{pid, nullptr, 0};
    EnumWindows(find_window, reinterpret_cast<LPARAM>(&f));
    return f;
}

template <class F>
bool until(F ready, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (!ready()) {
        if (GetTickCount64() > end) return false;
        Sleep(100);
    }
    return true;
}

PROCESS_INFORMATION start(const std::wstring& exe, HANDLE err) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("start-error %lu\n", GetLastError());
        std::fflush(stdout);
        ExitProcess(2);
    }
    return pi;
}

long exit_code(const PROCESS_INFORMATION& pi, DWORD wait_ms) {
    if (WaitForSingleObject(pi.hProcess, wait_ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
}

bool save_screen(const wchar_t* file) {
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    const DWORD stride = ((w * 3 + 3) / 4) * 4;
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + stride * h;
    bool ok = false;
    if (FILE* f = _wfopen(file, L"wb")) {
        ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
             std::fwrite(bits, 1, stride * h, f) == stride * h;
        std::fclose(f);
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return ok;
}

// The three names of the program's version resource, when all are the same; else "mixed".
std::string version_names(const wchar_t* exe) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
    if (!size) return "none";
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(exe, 0, size, info.data())) return "none";
    std::wstring first;
    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\CompanyName", L"\\StringFileInfo\\040904B0\\ProductName",
                               L"\\StringFileInfo\\040904B0\\FileDescription"}) {
        wchar_t* value = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &len) || !value) return "none";
        if (first.empty()) first = value;
        else if (first != value) return "mixed";
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, first.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, first.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Whether the program's manifest asks for per-monitor DPI awareness v2.
bool manifest_per_monitor_v2(const wchar_t* exe) {
    HMODULE m = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return false;
    bool found = false;
    if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const char* text = static_cast<const char*>(LockResource(LoadResource(m, r)));
        const std::string manifest(text ? text : "", text ? SizeofResource(m, r) : 0);
        found = manifest.find(">PerMonitorV2</dpiAwareness>") != std::string::npos;
    }
    FreeLibrary(m);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: window_probe LAUNCHER.exe STDERR_FILE SCREEN.bmp DPI\n");
        return 2;
    }
    // The display scale the launcher starts under, as the Settings app stores it.
    const DWORD dpi = static_cast<DWORD>(_wtoi(argv[4]));
    HKEY desktop = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &desktop,
                        nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
        RegCloseKey(desktop);
    }
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    std::printf("small-icon %d\n", GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    std::printf("version-names %s\n", version_names(argv[1]).c_str());
    std::printf("manifest-per-monitor-v2 %s\n", manifest_per_monitor_v2(argv[1]) ? "yes" : "no");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE err = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    const PROCESS_INFORMATION first = start(argv[1], err);
    HWND window = nullptr;
    const bool shown = until(
        [&] {
            window = windows_of(first.dwProcessId).window;
            return window && IsWindowVisible(window);
        },
        90000);
    std::printf("window %s\n", shown ? "shown" : "missing");
    if (!shown) {
        TerminateProcess(first.hProcess, 3);
        return 1;
    }
    RECT r{};
    GetWindowRect(window, &r);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    std::printf("size %ldx%ld\n", r.right - r.left, r.bottom - r.top);
    // Centred where it fits; never above or left of the work area, so the title strip the
    // page draws at the top stays on screen.
    auto centred = [](LONG a, LONG b, LONG lo, LONG hi) {
        return (b - a) <= (hi - lo) ? std::abs((a + b) - (lo + hi)) <= 2 : a == lo;
    };
    std::printf("centred %s\n", centred(r.left, r.right, mi.rcWork.left, mi.rcWork.right) &&
                                        centred(r.top, r.bottom, mi.rcWork.top, mi.rcWork.bottom)
                                    ? "yes"
                                    : "no");
    std::printf("strip-on-screen %s\n", r.top >= mi.rcWork.top && r.left >= mi.rcWork.left ? "yes" : "no");
    std::printf("caption %s\n", (style & WS_CAPTION) == WS_CAPTION ? "yes" : "no");
    std::printf("resizable %s\n", (style & WS_THICKFRAME) ? "yes" : "no");
    std::printf("maximisable %s\n", (style & WS_MAXIMIZEBOX) ? "yes" : "no");
    std::printf("minimisable %s\n", (style & WS_MINIMIZEBOX) ? "yes" : "no");
    Sleep(500);
    std::printf("screen %s\n", save_screen(argv[3]) ? "saved" : "failed");
    std::fflush(stdout);

    ShowWindow(window, SW_HIDE);
    std::printf("hidden %s\n", IsWindowVisible(window) ? "no" : "yes");
    const PROCESS_INFORMATION second = start(argv[1], err);
    std::printf("second-exit %ld\n", exit_code(second, 60000));
    std::printf("shown-again %s\n", until([&] { return IsWindowVisible(window) != FALSE; }, 20000) ? "yes" : "no");
    std::printf("windows %d\n", windows_of(first.dwProcessId).count);
    std::fflush(stdout);

    std::printf("guard %s\n", guard_access(own_sid()).c_str());

    // Explorer restarted: the icon must come back.
    PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);

    // The tray's notifications, as the notification area sends them (version 4: the event in
    // the low word, the anchor point in wParam). A single click does nothing: once it has
    // been handled and the launcher's queued work has run, the window is still hidden.
    ShowWindow(window, SW_HIDE);
    const WPARAM anchor = MAKEWPARAM(200, 200);
    SendMessageW(window, k_msg_tray, anchor, MAKELPARAM(WM_LBUTTONDOWN, 1));
    SendMessageW(window, k_msg_tray, anchor, MAKELPARAM(WM_LBUTTONUP, 1));
    SendMessageW(window, k_msg_run, 0, 0);
    std::printf("tray-click %s\n", IsWindowVisible(window) ? "shows" : "nothing");
    SendMessageW(window, k_msg_tray, anchor, MAKELPARAM(WM_LBUTTONDBLCLK, 1));
    std::printf("tray-double-click %s\n", until([&] { return IsWindowVisible(window) != FALSE; }, 20000) ? "shows" : "nothing");
    // A right click opens the menu; its second item, chosen by the keyboard, ends the launcher.
    PostMessageW(window, k_msg_tray, anchor, MAKELPARAM(WM_CONTEXTMENU, 1));
    HWND menu = nullptr;
    std::printf("tray-menu %s\n", until([&] { return (menu = menu_of(first.dwProcessId)) != nullptr; }, 20000) ? "open" : "missing");
    std::fflush(stdout);
    if (menu) {
        key(menu, VK_DOWN);
        key(menu, VK_DOWN);
        key(menu, VK_RETURN);
    }
    std::printf("tray-exit %ld\n", exit_code(first, 20000));
    std::fflush(stdout);
    TerminateProcess(first.hProcess, 3);

    // Alt+F4 with no game running: the launcher ends at once.
    const PROCESS_INFORMATION closed = start(argv[1], err);
    HWND closed_window = nullptr;
    if (until([&] { return (closed_window = windows_of(closed.dwProcessId).window) && IsWindowVisible(closed_window); }, 90000))
        PostMessageW(closed_window, WM_CLOSE, 0, 0);
    std::printf("close-exit %ld\n", exit_code(closed, 20000));
    TerminateProcess(closed.hProcess, 3);

    // Another process holds the guard's name and this user may not open it (as an elevated
    // copy's guard with the default permissions was): the launcher counts it as running.
    const std::wstring denied_name = L"Local\\tolvane-probe-denied-" + own_sid();
    PSECURITY_DESCRIPTOR nobody = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &nobody, nullptr);
    SECURITY_ATTRIBUTES closed_sa{sizeof closed_sa, nobody, FALSE};
    HANDLE held = CreateMutexW(&closed_sa, TRUE, denied_name.c_str());
    SetEnvironmentVariableW(L"TOLVANE_DEV_INSTANCE_NAME", L"tolvane-probe-denied");
    const PROCESS_INFORMATION denied = start(argv[1], err);
    std::printf("denied-exit %ld\n", exit_code(denied, 60000));
    std::printf("denied-windows %d\n", windows_of(denied.dwProcessId).window ? 1 : 0);
    TerminateProcess(denied.hProcess, 3);
    if (held) CloseHandle(held);
    LocalFree(nobody);
    std::fflush(stdout);
    CloseHandle(err);
    return 0;
}
