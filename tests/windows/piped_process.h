#pragma once
// A program started with its standard input and output on pipes, for the tests and helpers
// that speak to a launcher line by line. Its standard error stays this program's.
#include <windows.h>

#include <filesystem>
#include <string>

namespace tolvane::test {

struct PipedProcess {
    HANDLE process = nullptr;
    HANDLE input = nullptr;   // the writing end of its standard input
    HANDLE output = nullptr;  // the reading end of its standard output
};

// Starts `program` in `folder` (null: this program's working folder). False when it did not
// start, with nothing left open.
inline bool start_piped(const std::filesystem::path& program, const wchar_t* folder, PipedProcess& out) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!::CreatePipe(&in_read, &in_write, &sa, 0)) return false;
    if (!::CreatePipe(&out_read, &out_write, &sa, 0)) {
        ::CloseHandle(in_read);
        ::CloseHandle(in_write);
        return false;
    }
    // Only the child's ends are inherited.
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + program.native() + L"\"";
    PROCESS_INFORMATION pi{};
    const bool ok =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder, &si, &pi);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    if (!ok) {
        ::CloseHandle(in_write);
        ::CloseHandle(out_read);
        return false;
    }
    ::CloseHandle(pi.hThread);
    out = PipedProcess{pi.hProcess, in_write, out_read};
    return true;
}

}  // namespace tolvane::test
