#include "shell/win32/tray.h"

#include <shellapi.h>

namespace tolvane::shell {

namespace {

constexpr UINT k_icon_id = 1;

bool add_icon(HWND window, HICON icon) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = k_icon_id;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = k_msg_tray;
    nid.hIcon = icon;
    wcscpy_s(nid.szTip, L"Tolvane ZU-ZU");
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        // Left over from a copy that ended without removing it.
        Shell_NotifyIconW(NIM_DELETE, &nid);
        if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    return Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
}

void open_menu(HWND window, int x, int y) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, k_cmd_tray_show, L"เปิด Launcher");
    AppendMenuW(menu, MF_STRING, k_cmd_tray_exit, L"ออกจาก Launcher");
    // Without the foreground the menu would not close when the player clicks elsewhere.
    SetForegroundWindow(window);
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

}  // namespace

Status create_tray(Win32Shell& shell, HICON icon) {
    HWND window = shell.window();
    if (!window || !icon) return fail("launcher icon");
    if (!add_icon(window, icon)) return fail("tray icon");
    shell.trace("tray icon added");
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    shell.set_hook([&shell, icon, taskbar_created](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
        if (msg == taskbar_created && taskbar_created != 0) {
            // Explorer restarted and forgot every icon.
            if (add_icon(hwnd, icon)) shell.trace("tray icon added");
            result = 0;
            return true;
        }
        if (msg == k_msg_tray) {
            switch (LOWORD(lp)) {
            case WM_LBUTTONDBLCLK:
                shell.show_main_window();
                break;
            case WM_CONTEXTMENU:
                open_menu(hwnd, static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp)));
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
                shell.exit_application(0);
            default:
                break;
            }
        }
        return false;
    });
    return {};
}

}  // namespace tolvane::shell
