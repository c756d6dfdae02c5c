#pragma once
// What the desktop shells show and how: the window's fixed look, the page's origin-relative
// files and the policy every one of them is served with.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/common/assets.h"

namespace tolvane::shell {

inline constexpr int k_window_width = 1060;
inline constexpr int k_window_height = 690;
// The page's ink colour "#101714", shown before the page draws and behind it.
inline constexpr unsigned char k_ink_rgb[3] = {16, 23, 20};

// The page loads only its own files; the bridge is a message channel, not a network
// connection, so no connection source is needed at all.
inline constexpr const char* k_page_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

inline constexpr const char* k_no_window = "ไม่พบหน้าต่าง Launcher";
inline constexpr const char* k_hide_failed = "ซ่อน Launcher ไม่สำเร็จ";
inline constexpr const char* k_picker_failed = "เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้";

// The page's web process keeps failing, or the page cannot be loaded at all.
inline constexpr const char* k_page_crashed_text = "หน้า Launcher หยุดทำงานซ้ำ ๆ\nโปรดปิด Launcher แล้วเปิดใหม่อีกครั้ง";
inline constexpr const char* k_page_load_failed_text = "เปิดหน้า Launcher ไม่สำเร็จ\nโปรดปิด Launcher แล้วเปิดใหม่อีกครั้ง";

// The tray icon's tooltip and its menu, in this order.
inline constexpr const char* k_tray_tooltip = "Tolvane ZU-ZU";
inline constexpr const char* k_tray_show_text = "เปิด Launcher";
inline constexpr const char* k_tray_exit_text = "ออกจาก Launcher";

// Sent to the page when the window is closed from outside it (the system's close, the tray's
// exit item) while a game may run: the page asks the player as its own quit button does.
inline constexpr const char* k_quit_request_event = "tolvane-quit-request";

// The page file a request path names ("/" is the page itself), or nullptr for anything
// outside the page: the shell's own icons, queries, fragments and unknown names.
inline const EmbeddedAsset* page_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') return nullptr;
    return find_asset(path);
}

// True for addresses inside `origin` ("scheme://host", no slash at the end) and nothing
// else: no other scheme or port, no host that merely starts the same way, no user part.
inline bool in_page_origin(std::string_view uri, std::string_view origin) {
    return !origin.empty() && uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

// The headers every page file is answered with, in both shells.
inline std::vector<std::pair<std::string, std::string>> page_response_headers(const EmbeddedAsset& asset) {
    return {{"Content-Type", asset.mime},
            {"Content-Security-Policy", k_page_csp},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"}};
}

}  // namespace tolvane::shell
