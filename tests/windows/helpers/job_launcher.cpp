// Plays the launcher in tests of the job's lifetime, a GUI program like the real one:
// starts PROGRAM in a job with ARGS, writes the started process id to READY_FILE, then
// waits to be killed.
//   job_launcher PROGRAM READY_FILE [ARGS...]
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/job.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 2;
    const std::filesystem::path program = argv[1];
    const std::wstring ready = argv[2];
    // Arguments are passed back quoted; the tests give none that need escaping.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (int i = 3; i < argc; ++i) line += std::wstring(L" \"") + argv[i] + L"\"";
    std::string line_utf8(std::size_t(::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), nullptr, 0, nullptr, nullptr)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), line_utf8.data(), int(line_utf8.size()), nullptr, nullptr);

    auto start = tolvane::platform::make_job_factory()->start(program, line_utf8, program.parent_path());
    if (!start) return 3;
    auto job = start.take();
    const std::wstring part = ready + L".part";
    HANDLE f = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 4;
    const std::string pid = std::to_string(job->process_id());
    DWORD put = 0;
    ::WriteFile(f, pid.data(), DWORD(pid.size()), &put, nullptr);
    ::CloseHandle(f);
    if (!::MoveFileExW(part.c_str(), ready.c_str(), MOVEFILE_REPLACE_EXISTING)) return 5;
    ::Sleep(INFINITE);
    return 0;
}
