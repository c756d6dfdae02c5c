#include "shell/win32/instance.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/windows/wide.h"
#include "shell/win32/win32_shell.h"

namespace tolvane::shell {

namespace {

// How long a second copy looks for the first one's window: the first may still be starting.
constexpr DWORD k_find_window_ms = 15000;

// The user a token belongs to, as SID text; empty when it cannot be read.
std::wstring token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (!size) return {};
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return {};
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) return {};
    std::wstring text = sid;
    LocalFree(sid);
    return text;
}

std::wstring process_user(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    HANDLE token = nullptr;
    std::wstring user;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        user = token_user(token);
        CloseHandle(token);
    }
    CloseHandle(process);
    return user;
}

std::wstring own_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::wstring user = token_user(token);
    CloseHandle(token);
    return user;
}

// The running copy's window: of the launcher's class and owned by a process of this user.
// Anyone may register a class of that name; only this user's own copy is asked to show.
HWND running_copy(const std::wstring& class_name, const std::wstring& user) {
    HWND at = nullptr;
    while ((at = FindWindowExW(nullptr, at, class_name.c_str(), nullptr))) {
        DWORD pid = 0;
        GetWindowThreadProcessId(at, &pid);
        if (pid && !user.empty() && process_user(pid) == user) return at;
    }
    return nullptr;
}

}  // namespace

Result<std::wstring> InstanceGuard::key(const std::string& name) {
    const std::wstring sid = own_user();
    if (sid.empty()) return fail_os("launcher user", static_cast<int>(GetLastError()));
    const auto wide_name = platform::windows::utf8_to_wide(name);
    return wide_name.value_or(L"tolvane-launcher") + L"-" + sid;
}

Result<bool> InstanceGuard::claim(const std::wstring& key) {
    const std::wstring user = own_user();
    if (user.empty()) return fail_os("launcher user", static_cast<int>(GetLastError()));
    // Only this user, elevated or not, may open the guard: the default one of an elevated
    // copy would admit administrators only and keep the user's normal starts out. The
    // label lets a copy of medium integrity open what an elevated one made.
    const std::wstring sddl = L"D:P(A;;GA;;;" + user + L")S:(ML;;NW;;;ME)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return fail_os("launcher instance", static_cast<int>(GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::wstring mutex_name = L"Local\\" + key;
    HANDLE mutex = CreateMutexW(&sa, TRUE, mutex_name.c_str());
    const DWORD err = GetLastError();
    LocalFree(sd);
    // Access denied: a copy holds a guard this one may not open, made before the guard had
    // its own permissions. It is running all the same.
    if (!mutex && err != ERROR_ACCESS_DENIED) return fail_os("launcher instance", static_cast<int>(err));
    if (mutex && err != ERROR_ALREADY_EXISTS) return true;  // held, on purpose, until the process ends
    if (mutex) CloseHandle(mutex);

    const std::wstring class_name = Win32Shell::window_class(key);
    const ULONGLONG until = GetTickCount64() + k_find_window_ms;
    for (;;) {
        if (HWND first = running_copy(class_name, user)) {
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
