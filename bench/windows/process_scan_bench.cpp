// What the signed-in tick's game-process scan costs with many processes running: starts
// N idle copies of itself (in one job, so they all end with it), then times the scan the
// tick runs and, beside it, a full read of every process.
//   process_scan_bench.exe [processes=300] [rounds=20]
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "game/game_process.h"
#include "platform/platform.h"
#include "platform/processes.h"

namespace {

// The result is the number of processes in one fresh Toolhelp snapshot, or 0 if the snapshot
// cannot be taken.
std::size_t snapshot_size() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e{};
    // dwSize must be set before Process32FirstW, or the walk fails at once.
    e.dwSize = sizeof e;
    std::size_t n = 0;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) ++n;
    ::CloseHandle(snap);
    return n;
}

// All rounds are timed together and the total is divided by their count: for example, 20 rounds in
// 50 ms give 2.5 ms.
template <class F>
double mean_ms(int rounds, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // This is the child mode: each started copy sleeps until the job ends it.
    if (argc > 1 && std::wcscmp(argv[1], L"--idle") == 0) {
        ::Sleep(INFINITE);
        return 0;
    }
    // The first argument is the total number of processes wanted on the machine, not how many to
    // start; a non-number reads as 0 and is raised to 1.
    const int wanted = argc > 1 ? std::max(1, _wtoi(argv[1])) : 300;
    const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 20;

    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With kill-on-close, closing the last job handle at the end, or this process exiting, ends
    // every idle copy.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::size_t before = snapshot_size();
    // Copies are started until the count reaches wanted: from 180 processes, 300 wanted starts
    // 120; if the machine already has 300 or more, none are started.
    for (std::size_t running = before; running < std::size_t(wanted);) {
        std::wstring line = L"\"" + std::wstring(self) + L"\" --idle";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The child starts suspended so it is in the job before it runs; the handles are closed
        // because the job keeps it.
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                              &pi)) {
            std::fprintf(stderr, "cannot start a process: error %lu\n", ::GetLastError());
            return 1;
        }
        ::AssignProcessToJobObject(job, pi.hProcess);
        ::ResumeThread(pi.hThread);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        ++running;
    }
    ::Sleep(2000);  // every copy has reached its idle wait

    tolvane::platform::Platform platform = tolvane::platform::host_platform();
    const auto& table = *platform.processes;
    std::size_t games = 0;
    // games and listed keep the counts from the last round of each timing.
    const double scan = mean_ms(rounds, [&] {
        auto pids = tolvane::scan_game_processes(platform);
        games = pids ? pids->size() : 0;
    });
    std::size_t listed = 0;
    const double full = mean_ms(rounds, [&] {
        auto all = table.list();
        listed = all ? all->size() : 0;
    });
    // The snapshot is counted again so the report shows the real total after the copies started.
    std::printf("processes in the snapshot: %zu\n", snapshot_size());
    std::printf("game processes found: %zu\n", games);
    std::printf("tick scan (scan_game_processes): %.2f ms per scan, mean of %d\n", scan, rounds);
    std::printf("full read of every process (list): %.2f ms per read, %zu processes\n", full, listed);
    ::CloseHandle(job);
    return 0;
}
