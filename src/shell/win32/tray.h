#pragma once
// The notification-area icon: tooltip "Tolvane ZU-ZU", a right click opens the menu
// ("เปิด Launcher", "ออกจาก Launcher"), a left double click shows the window. Re-added when
// Explorer restarts; the exit item closes as the window's own close does.
#include <windows.h>

#include <functional>

#include "base/result.h"
#include "shell/win32/win32_shell.h"

namespace tolvane::shell {

// Adds the icon to `shell`'s window (or keeps trying when the tray refuses it), hooks its
// messages and removes it when the launcher ends. UI thread.
Status create_tray(Win32Shell& shell);

}  // namespace tolvane::shell
