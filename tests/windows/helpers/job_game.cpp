// The game stand-in of the job tests, a GUI program so that no console host joins its job.
//   job_game [--report FILE] [--check-handle VALUE] [--pid-file FILE]
//            [--spawn PROGRAM PID_FILE] [--sleep MS] [--exit CODE]
// Other arguments (the join link) are only reported. --report writes "cmdline=", "cwd=", "pid=" and, with --check-handle, "handle=" (the file
// a handle value of the parent names here, or "none"). --spawn starts PROGRAM with
// "--pid-file PID_FILE --sleep 600000". Files appear whole (written aside, then renamed).
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool write_whole(const std::wstring& path, const std::string& text) {
    const std::wstring part = path + L".part";
    HANDLE f = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = ::WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr) && put == text.size();
    ::CloseHandle(f);
    return ok && ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string current_folder() {
    std::wstring buf(32768, L'\0');
    buf.resize(::GetCurrentDirectoryW(DWORD(buf.size()), buf.data()));
    return utf8(buf);
}

std::string handle_target(const std::wstring& value) {
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10)));
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), 0);
    if (n == 0 || n >= buf.size()) return "none";
    buf.resize(n);
    return utf8(buf);
}

bool spawn(const std::wstring& program, const std::wstring& pid_file) {
    std::wstring line = L"\"" + program + L"\" --pid-file \"" + pid_file + L"\" --sleep 600000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return 2;
    std::wstring report_file, handle_value;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        const bool has1 = i + 1 < argc;
        if (a == L"--report" && has1) {
            report_file = argv[++i];
        } else if (a == L"--check-handle" && has1) {
            handle_value = argv[++i];
        } else if (a == L"--pid-file" && has1) {
            if (!write_whole(argv[++i], std::to_string(::GetCurrentProcessId()))) return 3;
        } else if (a == L"--spawn" && i + 2 < argc) {
            if (!spawn(argv[i + 1], argv[i + 2])) return 4;
            i += 2;
        } else if (a == L"--sleep" && has1) {
            if (!report_file.empty()) {
                std::string r = "cmdline=" + utf8(::GetCommandLineW()) + "\ncwd=" + current_folder() +
                                "\npid=" + std::to_string(::GetCurrentProcessId()) + "\n";
                if (!handle_value.empty()) r += "handle=" + handle_target(handle_value) + "\n";
                if (!write_whole(report_file, r)) return 5;
                report_file.clear();
            }
            ::Sleep(DWORD(std::wcstoul(argv[++i], nullptr, 10)));
        } else if (a == L"--exit" && has1) {
            return int(std::wcstoul(argv[++i], nullptr, 10));
        } else if (a.rfind(L"--", 0) == 0) {
            return 2;
        }
    }
    return 0;
}
