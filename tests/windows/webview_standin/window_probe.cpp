// Drives tolvane-launcher.exe inside one Wine prefix and reports what its window did, one
// "key value" line each on standard output:
//   window_probe LAUNCHER.exe STDERR_FILE SCREEN.bmp
// Starts the launcher (its standard error into STDERR_FILE), waits for its window, saves the
// screen with the window on it, hides the window, starts a second copy (which must show the
// first and end), then sends the tray menu's exit command.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr UINT k_cmd_tray_exit = 2;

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
    if (argc != 4) {
        std::fprintf(stderr, "usage: window_probe LAUNCHER.exe STDERR_FILE SCREEN.bmp\n");
        return 2;
    }
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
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
    std::printf("centred %s\n", std::abs((r.left + r.right) - (mi.rcWork.left + mi.rcWork.right)) <= 2 &&
                                        std::abs((r.top + r.bottom) - (mi.rcWork.top + mi.rcWork.bottom)) <= 2
                                    ? "yes"
                                    : "no");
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

    // Explorer restarted: the icon must come back.
    PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    Sleep(1000);

    // What the tray menu's exit item sends to the window.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(k_cmd_tray_exit, 0), 0);
    std::printf("tray-exit %ld\n", exit_code(first, 20000));
    std::fflush(stdout);
    TerminateProcess(first.hProcess, 3);
    CloseHandle(err);
    return 0;
}
