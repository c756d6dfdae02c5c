#pragma once
// The notification-area icon: tooltip "Tolvane ZU-ZU", a right click opens the menu
// ("เปิด Launcher", "ออกจาก Launcher"), a left double click shows the window. Re-added when
// Explorer restarts.
#include <windows.h>

#include <functional>

#include "base/result.h"
#include "shell/win32/win32_shell.h"

namespace tolvane::shell {

// Adds the icon to `shell`'s window and hooks its messages. UI thread.
Status create_tray(Win32Shell& shell, HICON icon);

}  // namespace tolvane::shell
