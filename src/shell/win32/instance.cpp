#include "shell/win32/instance.h"

#include <sddl.h>

#include <memory>

#include "platform/windows/wide.h"
#include "shell/win32/win32_shell.h"

namespace tolvane::shell {

namespace {

// How long a second copy looks for the first one's window: the first may still be starting.
constexpr DWORD k_find_window_ms = 15000;

}  // namespace

Result<std::wstring> InstanceGuard::key(const std::string& name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail_os("launcher user", static_cast<int>(GetLastError()));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
    const bool ok = size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) return fail_os("launcher user", static_cast<int>(err));
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid))
        return fail_os("launcher user", static_cast<int>(GetLastError()));
    const auto wide_name = platform::windows::utf8_to_wide(name);
    std::wstring key = wide_name.value_or(L"tolvane-launcher") + L"-" + sid;
    LocalFree(sid);
    return key;
}

Result<bool> InstanceGuard::claim(const std::wstring& key) {
    const std::wstring mutex_name = L"Local\\" + key;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    const DWORD err = GetLastError();
    if (!mutex) return fail_os("launcher instance", static_cast<int>(err));
    if (err != ERROR_ALREADY_EXISTS) return true;  // held, on purpose, until the process ends
    CloseHandle(mutex);

    const std::wstring class_name = Win32Shell::window_class(key);
    const ULONGLONG until = GetTickCount64() + k_find_window_ms;
    for (;;) {
        if (HWND first = FindWindowW(class_name.c_str(), nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            if (pid) AllowSetForegroundWindow(pid);
            PostMessageW(first, k_msg_show, 0, 0);
            return false;
        }
        if (GetTickCount64() > until) return false;
        Sleep(100);
    }
}

}  // namespace tolvane::shell
