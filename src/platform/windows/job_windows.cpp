// Game jobs on Windows: a job object with the kill-on-close limit. The program is created
// suspended and bound to the job before its first instruction, so neither it nor anything it
// starts can run outside the job. The launcher holds the only job handle; when that handle
// closes (the job object dropped, or the launcher ending in any way, a crash included)
// Windows ends every process still in the job.
#include <windows.h>

#include <climits>
#include <string>
#include <string_view>

#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace tolvane::platform {

namespace {

// How long terminate() waits for the job's processes to be gone. Termination is
// asynchronous; callers go on to scan for game processes and must not find these.
constexpr DWORD k_terminate_wait_ms = 5000;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : m_h(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            m_h = o.release();
        }
        return *this;
    }
    HANDLE get() const { return m_h; }
    explicit operator bool() const { return m_h != nullptr; }
    HANDLE release() {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    void reset() {
        if (m_h) ::CloseHandle(m_h);
        m_h = nullptr;
    }

private:
    HANDLE m_h = nullptr;
};

class WindowsJob final : public GameJob {
public:
    WindowsJob(Handle job, Handle process, DWORD pid) : m_job(std::move(job)), m_process(std::move(process)), m_pid(pid) {}

    // Closing the job would end its processes too, but only some moments later; ending
    // them here first means a scan right after the drop no longer finds them.
    ~WindowsJob() override {
        auto left = active_process_count();
        if (left && *left != 0) (void)terminate(1);
    }

    std::uint32_t process_id() const override { return m_pid; }

    Result<std::uint32_t> active_process_count() override {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!::QueryInformationJobObject(m_job.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
            const DWORD e = ::GetLastError();
            return fail_os(system_error_text(int(e)), int(e));
        }
        return std::uint32_t(info.ActiveProcesses);
    }

    Status terminate(std::uint32_t code) override {
        if (!::TerminateJobObject(m_job.get(), code)) {
            const DWORD e = ::GetLastError();
            return fail_os(system_error_text(int(e)), int(e));
        }
        const ULONGLONG until = ::GetTickCount64() + k_terminate_wait_ms;
        ::WaitForSingleObject(m_process.get(), k_terminate_wait_ms);
        while (true) {
            auto left = active_process_count();
            if (!left) return left.failure();
            if (*left == 0) return {};
            if (::GetTickCount64() >= until) return fail_os(system_error_text(ERROR_BUSY), ERROR_BUSY);
            ::Sleep(10);
        }
    }

    Result<std::uint32_t> exit_code() override {
        DWORD code = 0;
        if (!::GetExitCodeProcess(m_process.get(), &code)) {
            const DWORD e = ::GetLastError();
            return fail_os(system_error_text(int(e)), int(e));
        }
        return std::uint32_t(code);
    }

private:
    // Closed in reverse order: the process handle, then the job, which ends what is left.
    Handle m_job;
    Handle m_process;
    DWORD m_pid;
};

class WindowsJobFactory final : public JobFactory {
public:
    JobStart start(const std::filesystem::path& application, const std::string& command_line,
                   const std::filesystem::path& working_folder) override {
        const std::wstring& app = application.native();
        const std::wstring& cwd = working_folder.native();
        std::wstring line;
        auto wide = windows::utf8_to_wide(command_line);
        if (!wide) return JobStart(JobStartStep::create_process, ERROR_NO_UNICODE_TRANSLATION);
        line = std::move(*wide);
        // A NUL would silently cut the text Windows sees.
        if (app.find(L'\0') != std::wstring::npos || cwd.find(L'\0') != std::wstring::npos ||
            line.find(L'\0') != std::wstring::npos)
            return JobStart(JobStartStep::create_process, ERROR_INVALID_PARAMETER);

        Handle job(::CreateJobObjectW(nullptr, nullptr));
        if (!job) return JobStart(JobStartStep::create_job, int(::GetLastError()));

        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
        limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limit, sizeof limit))
            return JobStart(JobStartStep::set_limit, int(::GetLastError()));

        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CreateProcessW may write into the command line, so it gets its own buffer; an
        // empty one lets Windows use the application name, as argv[0] alone.
        line.push_back(L'\0');
        if (!::CreateProcessW(app.c_str(), command_line.empty() ? nullptr : line.data(), nullptr, nullptr,
                              FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                              cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
            return JobStart(JobStartStep::create_process, int(::GetLastError()));
        Handle process(pi.hProcess), thread(pi.hThread);

        DWORD bind_error = 0;
        if (!::AssignProcessToJobObject(job.get(), process.get()))
            bind_error = ::GetLastError();
        else if (::ResumeThread(thread.get()) == DWORD(-1))
            bind_error = ::GetLastError();
        if (bind_error != 0) {
            // Still suspended, or bound and about to lose its job: end it before anything
            // else can observe it, and wait so that no process outlives the failure.
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), k_terminate_wait_ms);
            return JobStart(JobStartStep::assign_and_resume, int(bind_error));
        }
        return JobStart(std::make_unique<WindowsJob>(std::move(job), std::move(process), pi.dwProcessId));
    }
};

class WindowsProcess final : public ProcessHandle {
public:
    explicit WindowsProcess(Handle h) : m_h(std::move(h)) {}
    bool has_exited() override { return wait_exit(0); }
    bool wait_exit(int ms) override { return ::WaitForSingleObject(m_h.get(), ms < 0 ? 0 : DWORD(ms)) == WAIT_OBJECT_0; }
    int terminate(std::uint32_t exit_code) override {
        return ::TerminateProcess(m_h.get(), exit_code) ? 0 : int(::GetLastError());
    }

private:
    Handle m_h;
};

}  // namespace

std::shared_ptr<JobFactory> make_job_factory() { return std::make_shared<WindowsJobFactory>(); }

std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid, int& os_error) {
    os_error = 0;
    Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) {
        os_error = int(::GetLastError());
        return nullptr;
    }
    return std::make_unique<WindowsProcess>(std::move(h));
}

}  // namespace tolvane::platform
