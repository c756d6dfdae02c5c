#pragma once
// Process tests' fixtures on Windows: a fresh temporary folder, the helper programs built
// beside the test program, and reading what a helper wrote.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::test {

namespace fs = std::filesystem;

inline std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

inline fs::path test_program_dir() {
    std::wstring buf(32768, L'\0');
    buf.resize(::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size())));
    return fs::path(buf).parent_path();
}

// Helper programs are built next to the test program.
inline fs::path helper_program(const wchar_t* name) { return test_program_dir() / (std::wstring(name) + L".exe"); }

class TempFolder {
public:
    TempFolder() {
        static unsigned counter = 0;
        m_root = fs::temp_directory_path() /
                 (L"tolvane-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) + L"-" +
                  std::to_wstring(::GetTickCount64()));
        fs::create_directories(m_root);
    }
    ~TempFolder() {
        std::error_code ec;
        // Programs that were just ended may still hold their image open for a moment.
        for (int i = 0; i < 100; ++i) {
            fs::remove_all(m_root, ec);
            if (!fs::exists(m_root, ec)) return;
            ::Sleep(20);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& root() const { return m_root; }
    fs::path operator/(const fs::path& rel) const { return m_root / rel; }

private:
    fs::path m_root;
};

// A copy of a helper under another image name.
inline fs::path copy_helper(const wchar_t* helper, const fs::path& dest) {
    fs::create_directories(dest.parent_path());
    fs::copy_file(helper_program(helper), dest, fs::copy_options::overwrite_existing);
    return dest;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15'000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline std::vector<std::string> report_values(const fs::path& report, const std::string& key) {
    std::vector<std::string> out;
    std::ifstream f(report);
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    return out;
}

// Waits for a helper's id file (written under another name and renamed, so it is whole).
inline DWORD read_pid_file(const fs::path& p) {
    DWORD pid = 0;
    eventually([&] {
        std::ifstream f(p);
        return f && (f >> pid) && pid != 0;
    });
    return pid;
}

// True while a process with this id runs. A handle held elsewhere keeps the id from reuse.
inline bool process_alive(DWORD pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

// Ends the listed processes if a failed test left them running, so they cannot hold the
// test run's output open for their whole sleep.
class Reaper {
public:
    ~Reaper() {
        for (DWORD pid : m_pids) {
            if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                ::TerminateProcess(h, 1);
                ::WaitForSingleObject(h, 5000);
                ::CloseHandle(h);
            }
        }
    }
    void add(DWORD pid) {
        if (pid) m_pids.push_back(pid);
    }

private:
    std::vector<DWORD> m_pids;
};

// A helper started directly, outside any job the test makes; ended when dropped.
class Started {
public:
    Started(const fs::path& program, const std::wstring& args) {
        std::wstring line = L"\"" + program.native() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << program << " error " << ::GetLastError();
            return;
        }
        ::CloseHandle(pi.hThread);
        m_process = pi.hProcess;
        m_pid = pi.dwProcessId;
    }
    ~Started() {
        if (!m_process) return;
        ::TerminateProcess(m_process, 1);
        ::WaitForSingleObject(m_process, 5000);
        ::CloseHandle(m_process);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    HANDLE handle() const { return m_process; }
    DWORD pid() const { return m_pid; }

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
};

}  // namespace tolvane::test
