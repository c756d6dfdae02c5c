// Plays the launcher handing over to its installer from wherever the test placed it (inside
// a job or not): starts INSTALLER as the updater does and exits 0, or with the system error
// code when the start failed.
//   installer_starter INSTALLER [LINGER_MS RECORD]
// With LINGER_MS and RECORD it plays a launcher that is slow to end: it stays LINGER_MS
// after the start, then writes into RECORD the system time (FILETIME, decimal) at which it
// ends, so a test can tell whether the installer changed anything before that.
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>

#include "platform/installer_start.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 4) return -1;
    auto started = tolvane::platform::start_installer_detached(std::filesystem::path(argv[1]));
    if (!started) return started.os_code() ? started.os_code() : -2;
    if (argc == 2) return 0;
    ::Sleep(DWORD(std::wcstoul(argv[2], nullptr, 10)));
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::string text =
        std::to_string((ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime) + "\n";
    // Whole under another name first, so the test never reads half of it.
    const std::wstring record = argv[3];
    const std::wstring part = record + L".part";
    HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -3;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(h);
    if (!ok || !::MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) return -4;
    return 0;
}
