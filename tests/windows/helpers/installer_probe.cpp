// Stands in for a release installer: writes beside itself ("<own path>.txt") the command
// line it got, its working folder and whether it runs inside a job object.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain() {
    wchar_t self[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
    if (n == 0 || n >= 32768) return 2;
    wchar_t cwd[32768];
    const DWORD c = ::GetCurrentDirectoryW(32768, cwd);
    BOOL in_job = FALSE;
    ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
    const std::string report = "command_line=" + utf8(::GetCommandLineW()) + "\ncwd=" + utf8(std::wstring(cwd, c)) +
                               "\nin_job=" + (in_job ? "1" : "0") + "\n";
    // Written whole under another name first, so the test never reads half of it.
    const std::wstring out = std::wstring(self, n) + L".txt";
    const std::wstring part = out + L".part";
    HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    ::WriteFile(h, report.data(), DWORD(report.size()), &written, nullptr);
    ::CloseHandle(h);
    return ::MoveFileExW(part.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
