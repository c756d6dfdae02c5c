#include "shell/win32/tray.h"

#include <shellapi.h>

#include "platform/windows/wide.h"
#include "shell/common/page.h"

namespace tolvane::shell {

namespace {

constexpr UINT k_icon_id = 1;
constexpr UINT_PTR k_retry_timer = 1;
// How often a tray that refused the icon is asked again.
constexpr UINT k_retry_ms = 10000;

std::wstring wide(const char* text) { return platform::windows::utf8_to_wide(text).value_or(L""); }

NOTIFYICONDATAW icon_data(HWND window, HICON icon) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = k_icon_id;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = k_msg_tray;
    nid.hIcon = icon;
    wcsncpy_s(nid.szTip, wide(k_tray_tooltip).c_str(), _TRUNCATE);
    return nid;
}

bool add_icon(HWND window, HICON icon) {
    NOTIFYICONDATAW nid = icon_data(window, icon);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        // Left over from a copy that ended without removing it.
        Shell_NotifyIconW(NIM_DELETE, &nid);
        if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    return Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
}

// Adds the icon, or keeps asking until the tray takes it: the launcher runs on without one.
void add_or_retry(Win32Shell& shell, HWND window, HICON icon) {
    if (add_icon(window, icon)) {
        KillTimer(window, k_retry_timer);
        shell.trace("tray icon added");
        return;
    }
    shell.trace("tray icon refused; asking again later");
    SetTimer(window, k_retry_timer, k_retry_ms, nullptr);
}

void open_menu(Win32Shell& shell, HWND window, int x, int y) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, k_cmd_tray_show, wide(k_tray_show_text).c_str());
    AppendMenuW(menu, MF_STRING, k_cmd_tray_exit, wide(k_tray_exit_text).c_str());
    std::string items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[64]{};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        items += (i ? " | " : "") + platform::windows::wide_to_utf8(text);
    }
    shell.trace("tray menu: " + items);
    // Without the foreground the menu would not close when the player clicks elsewhere.
    SetForegroundWindow(window);
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

// The notification area draws small icons: the system's small size at the window's scale,
// not the large icon scaled down.
HICON small_icon(HWND window) {
    const UINT dpi = GetDpiForWindow(window);
    const int cx = GetSystemMetricsForDpi(SM_CXSMICON, dpi ? dpi : 96);
    const int cy = GetSystemMetricsForDpi(SM_CYSMICON, dpi ? dpi : 96);
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, 0));
}

}  // namespace

Status create_tray(Win32Shell& shell) {
    HWND window = shell.window();
    HICON icon = window ? small_icon(window) : nullptr;
    if (!icon) return fail("launcher icon");
    ICONINFO info{};
    BITMAP bm{};
    if (GetIconInfo(icon, &info)) {
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        shell.trace("tray icon width " + std::to_string(bm.bmWidth));
    }
    add_or_retry(shell, window, icon);
    // Otherwise the icon stays in the tray after the launcher has gone, until hovered.
    shell.set_exit_cleanup([&shell, window, icon] {
        NOTIFYICONDATAW nid = icon_data(window, icon);
        if (Shell_NotifyIconW(NIM_DELETE, &nid)) shell.trace("tray icon removed");
    });
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    shell.set_hook([&shell, icon, taskbar_created](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
        if ((msg == taskbar_created && taskbar_created != 0) || (msg == WM_TIMER && wp == k_retry_timer)) {
            // Explorer restarted and forgot every icon, or it refused ours before.
            add_or_retry(shell, hwnd, icon);
            result = 0;
            return true;
        }
        if (msg == k_msg_tray) {
            switch (LOWORD(lp)) {
            case WM_LBUTTONDBLCLK:
                shell.show_main_window();
                break;
            case WM_CONTEXTMENU:
                open_menu(shell, hwnd, static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp)));
                break;
            default:
                // Single clicks, other buttons, hovering: nothing.
                break;
            }
            result = 0;
            return true;
        }
        if (msg == WM_COMMAND && HIWORD(wp) == 0) {
            switch (LOWORD(wp)) {
            case k_cmd_tray_show:
                shell.show_main_window();
                result = 0;
                return true;
            case k_cmd_tray_exit:
                shell.request_close();
                result = 0;
                return true;
            default:
                break;
            }
        }
        return false;
    });
    return {};
}

}  // namespace tolvane::shell
