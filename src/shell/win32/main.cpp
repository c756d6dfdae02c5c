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
    // The empty string also takes the current folder out of the search order for loads that do not
    // use the default directories.
    SetDllDirectoryW(L"");

    Win32Shell shell;
    // Filled by claim_instance and used again in create_window to name the window class, so a
    // later copy can find this window by the same key.
    std::wstring key;
    HICON icon = nullptr;
    DesktopSteps steps;
    steps.claim_instance = [&]() -> Result<bool> {
        auto k = InstanceGuard::key(instance_name());
        if (!k) return k.failure();
        key = k.value();
        return InstanceGuard::claim(key);
    };
    steps.start_toolkit = [&]() -> Status {
        // Apartment-threaded COM on this thread, the same thread that later runs the message loop.
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
            return fail("start Tavo Mirkel Launcher");
        // LR_SHARED leaves this icon to the system, so it is never destroyed here. It is the
        // default large size; the tray loads a small one of its own.
        icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        if (!icon) return fail("launcher icon");
        return {};
    };
    steps.create_window = [&](DesktopCore& desktop) -> Status {
        const platform::Platform host = platform::host_platform();
        // With no local data folder, the web view data goes under the program's own folder.
        const std::filesystem::path data_dir = host.local_data_dir.value_or(host.program_dir);
        shell.set_close_check([&desktop] { return desktop.may_close_at_once(); });
        return shell.create_window(key, icon, desktop.dispatcher(), data_dir / L"WebView2");
    };
    steps.create_tray = [&] { return create_tray(shell); };
    steps.run_loop = [] {
        MSG msg;
        // GetMessageW returns 0 on WM_QUIT and -1 on error, and either one ends the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    };
    return run_desktop(shell, steps);
}
