// The Windows desktop launcher: one window showing the page, a tray icon, one copy per user.
#include <windows.h>
#include <objbase.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "shell/common/desktop.h"
#include "shell/win32/instance.h"
#include "shell/win32/tray.h"
#include "shell/win32/win32_shell.h"

using namespace tolvane;
using namespace tolvane::shell;

int WINAPI wWinMain(HINSTANCE module, HINSTANCE, PWSTR, int) {
    // Libraries come from the program's folder and System32 only, never the current folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                             LOAD_LIBRARY_SEARCH_USER_DIRS);
    SetDllDirectoryW(L"");

    // The guard comes before anything of the launcher's is touched: two copies never run
    // the mod transaction at once.
    auto key = InstanceGuard::key(instance_name());
    if (!key) stop_start_up(key.error(), 1);
    auto claimed = InstanceGuard::claim(key.value());
    if (!claimed) stop_start_up(claimed.error(), 1);
    if (!claimed.value()) return 0;  // the running copy was asked to show itself

    const DesktopStart start = prepare_desktop();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        stop_start_up("start Tavo Mirkel Launcher", 1);
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    if (!icon) stop_start_up("launcher icon", 1);

    // The record and the dispatcher exist before the window; the tick comes last.
    Win32Shell shell;
    DesktopCore desktop(start, shell);
    const platform::Platform host = platform::host_platform();
    std::filesystem::path data_dir = host.local_data_dir.value_or(host.program_dir);
    if (auto created = shell.create_window(key.value(), icon, desktop.dispatcher(), data_dir / L"WebView2"); !created)
        stop_start_up(created.error(), 1);
    if (auto tray = create_tray(shell, icon); !tray) stop_start_up(tray.error(), 1);
    desktop.start_tick();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    shell.exit_application(0);
}
