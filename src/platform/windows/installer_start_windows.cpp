// The installer is started in passive mode ("--passive": it shows its progress and asks
// nothing), outside any job the launcher belongs to, so the launcher's exit right after
// cannot take it along. A Windows Installer package runs through msiexec from System32
// with msiexec's own "/passive".
#include "platform/installer_start.h"

#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/windows/fs_windows.h"

namespace tolvane::platform {

namespace {

Failure last_error() {
    const DWORD e = ::GetLastError();
    return fail_os(system_error_text(int(e)), int(e));
}

bool is_msi(const std::filesystem::path& p) {
    std::wstring ext = p.extension().native();
    for (auto& c : ext) c = wchar_t(::towlower(c));
    return ext == L".msi";
}

}  // namespace

const char* installer_file_extension() { return ".exe"; }

Status start_installer_detached(const std::filesystem::path& installer) {
    const std::wstring& path = installer.native();
    // A Windows path never holds a quote, so quoting it whole keeps it one argument.
    if (path.empty() || !installer.is_absolute() || path.find(L'"') != std::wstring::npos || windows::holds_nul(installer))
        return fail_os(system_error_text(ERROR_INVALID_PARAMETER), ERROR_INVALID_PARAMETER);
    std::wstring application = path;
    std::wstring command_line = L"\"" + path + L"\" --passive";
    if (is_msi(installer)) {
        wchar_t system[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return last_error();
        application = std::wstring(system, n) + L"\\msiexec.exe";
        command_line = L"\"" + application + L"\" /i \"" + path + L"\" /passive";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // No handles inherited; no console of ours to write into (the headless shell speaks on
    // its standard streams); its own process group, so a Ctrl+C to the launcher misses it.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    const std::filesystem::path folder = installer.parent_path();
    auto start = [&](DWORD f) {
        return ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, f, nullptr,
                                folder.c_str(), &startup, &started);
    };
    if (!start(flags | CREATE_BREAKAWAY_FROM_JOB)) {
        // A job that forbids breakaway refuses the flag itself (access denied). Started
        // inside that job the installer still runs; only whoever owns the job can end it
        // early, and refusing the update would help no one.
        BOOL in_job = FALSE;
        if (::GetLastError() != ERROR_ACCESS_DENIED || !::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) ||
            !in_job)
            return last_error();
        if (!start(flags)) return last_error();
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return {};
}

}  // namespace tolvane::platform
