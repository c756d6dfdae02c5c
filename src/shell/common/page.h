#pragma once
// What the desktop shells show and how: the window's fixed look, the page's origin-relative
// files and the policy every one of them is served with.
#include <string_view>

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

// The page file a request path names ("/" is the page itself), or nullptr for anything
// outside the page: the shell's own icons, queries, fragments and unknown names.
inline const EmbeddedAsset* page_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') return nullptr;
    return find_asset(path);
}

}  // namespace tolvane::shell
