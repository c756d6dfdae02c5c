#pragma once
// A job: the processes of one game launch, ended together. On Windows a job object with
// the kill-on-close limit; on Linux a process group watched by a keeper process.
// Dropping the object closes the handles, which ends every process still in the job,
// and so does the launcher ending for any reason.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvane::platform {

// The exit code reported while the started process still runs (STILL_ACTIVE).
inline constexpr std::uint32_t k_still_active = 259;

// Failure texts of these calls are system error texts ("<message> (os error N)"); the
// caller puts its own sentence in front.
class GameJob {
public:
    virtual ~GameJob() = default;
    // Processes of the job that have not ended, the started one and all it started.
    virtual Result<std::uint32_t> active_process_count() = 0;
    // Ends every process in the job; the started process then reports `exit_code`
    // unless it had already ended with its own.
    virtual Status terminate(std::uint32_t exit_code) = 0;
    // Exit code of the started process; k_still_active while it runs.
    virtual Result<std::uint32_t> exit_code() = 0;
    virtual std::uint32_t process_id() const = 0;
};

// Which step of a start failed, so the caller can name it to the player.
enum class JobStartStep {
    create_job,         // the job itself could not be made
    set_limit,          // the kill-on-close rule could not be applied
    create_process,     // the program could not be started (missing, not executable, bad folder)
    assign_and_resume,  // the program could not be bound to the job or let run
};

class JobStart {
public:
    JobStart(std::unique_ptr<GameJob> job) : m_job(std::move(job)) {}
    JobStart(JobStartStep step, int os_error) : m_step(step), m_os_error(os_error) {}
    bool ok() const { return m_job != nullptr; }
    explicit operator bool() const { return ok(); }
    std::unique_ptr<GameJob> take() { return std::move(m_job); }
    JobStartStep failed_step() const { return m_step; }
    int os_error() const { return m_os_error; }

private:
    std::unique_ptr<GameJob> m_job;
    JobStartStep m_step = JobStartStep::create_job;
    int m_os_error = 0;
};

class JobFactory {
public:
    virtual ~JobFactory() = default;
    // Starts `application` suspended inside a new job, with `command_line` (one text,
    // split by the program the Windows way) and `working_folder`, no inherited handles and
    // the launcher's own environment, then lets it run. The program runs no code before it
    // belongs to the job. A failure leaves no job, process or handle behind.
    virtual JobStart start(const std::filesystem::path& application, const std::string& command_line,
                           const std::filesystem::path& working_folder) = 0;
};

std::shared_ptr<JobFactory> make_job_factory();

// An opened process that cannot be confused with a later one reusing its id.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    virtual bool has_exited() = 0;
    // Waits up to `ms` milliseconds; true when the process has ended.
    virtual bool wait_exit(int ms) = 0;
    // 0 or the OS error code.
    virtual int terminate(std::uint32_t exit_code) = 0;
};

// Opens the process with the rights to wait for and end it; nullptr with `os_error` set
// when that is refused or the process is gone.
std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid, int& os_error);

}  // namespace tolvane::platform
