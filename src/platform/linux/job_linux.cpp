// The launcher's side of the job stand-in: the job handle, its factory and process
// handles. The keeper process that enforces kill-on-close is in job_keeper_linux.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/command_line.h"
#include "platform/job.h"
#include "platform/linux/job_keeper_linux.h"
#include "platform/os_error.h"

extern char** environ;

namespace tolvane::platform {

namespace {

using namespace job_keeper;

class LinuxJob final : public GameJob {
public:
    LinuxJob(pid_t keeper, int keeper_pidfd, int ctl_w, int report_r, pid_t started)
        : m_keeper(keeper), m_keeper_pidfd(keeper_pidfd), m_ctl_w(ctl_w), m_report_r(report_r), m_started(started) {}

    ~LinuxJob() override {
        close_fd(m_ctl_w);  // the keeper ends the job on end of file
        reap_keeper(k_keeper_exit_timeout_ms);
        close_fd(m_started_pidfd);
        close_fd(m_keeper_pidfd);
        close_fd(m_report_r);
    }

    void set_started_pidfd(int fd) { m_started_pidfd = fd; }

    std::uint32_t process_id() const override { return std::uint32_t(m_started); }

    Result<std::uint32_t> active_process_count() override {
        if (m_all_ended) return 0u;
        std::map<pid_t, StatLine> table;
        if (!for_each_pid([&](pid_t pid) {
                StatLine s;
                if (read_stat(pid, s)) table.emplace(pid, s);
            }))
            return fail(system_error_text(errno));
        std::uint32_t count = 0;
        for (const auto& [pid, s] : table) {
            if (pid == m_keeper || s.state == 'Z' || s.state == 'X') continue;
            if (s.pgrp == m_keeper || descends_from_keeper(table, pid)) ++count;
        }
        return count;
    }

    Status terminate(std::uint32_t code) override {
        m_requested_exit = code;
        if (!m_keeper_reaped) {
            char msg[1 + sizeof code];
            msg[0] = 'K';
            std::memcpy(msg + 1, &code, sizeof code);
            // A keeper that is gone cannot take the request; the group is then ended below.
            (void)send_all(m_ctl_w, msg, sizeof msg);
            reap_keeper(k_keeper_exit_timeout_ms);
        }
        if (m_keeper_status && WIFEXITED(*m_keeper_status) && WEXITSTATUS(*m_keeper_status) == 0) {
            m_all_ended = true;
            return {};
        }
        // The keeper did not finish the job: kill the group directly. Its id stays reserved
        // while any member lives, so this reaches no stranger.
        if (::kill(-m_keeper, SIGKILL) != 0 && errno != ESRCH) return fail(system_error_text(errno));
        auto left = active_process_count();
        if (left && *left == 0) return {};
        return fail(system_error_text(EBUSY));
    }

    Result<std::uint32_t> exit_code() override {
        if (m_exit) return *m_exit;
        drain_reports(0);
        if (m_exit) return *m_exit;
        if (m_started_pidfd >= 0) {
            struct pollfd p {m_started_pidfd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return k_still_active;
        }
        // Ended: the keeper reports the status as soon as it has collected it.
        drain_reports(2000);
        if (m_exit) return *m_exit;
        if (m_requested_exit) return *m_requested_exit;
        return fail(system_error_text(ESRCH));
    }

private:
    bool descends_from_keeper(const std::map<pid_t, StatLine>& table, pid_t pid) const {
        for (int depth = 0; depth < 4096; ++depth) {
            auto it = table.find(pid);
            if (it == table.end()) return false;
            pid = it->second.ppid;
            if (pid == m_keeper) return true;
            if (pid <= 1) return false;
        }
        return false;
    }

    // Reads keeper records; waits up to `timeout_ms` for the exit record.
    void drain_reports(int timeout_ms) {
        if (m_report_r < 0) return;
        const long until = monotonic_ms() + timeout_ms;
        while (!m_exit) {
            long left = until - monotonic_ms();
            if (!wait_readable(m_report_r, int(left < 0 ? 0 : left))) return;
            Record r{};
            if (read_all(m_report_r, &r, sizeof r) != 1) {
                close_fd(m_report_r);
                return;
            }
            if (r.kind == k_rec_exited) m_exit = r.a;
        }
    }

    void reap_keeper(int timeout_ms) {
        if (m_keeper_reaped) return;
        if (m_keeper_pidfd >= 0 && !wait_readable(m_keeper_pidfd, timeout_ms)) {
            ::kill(m_keeper, SIGKILL);
        }
        int st = 0;
        pid_t r;
        do r = ::waitpid(m_keeper, &st, 0);
        while (r < 0 && errno == EINTR);
        m_keeper_reaped = true;
        if (r == m_keeper) m_keeper_status = st;
        // The exit record, if the keeper wrote one, is still in the pipe.
        drain_reports(0);
        if (!m_exit && m_requested_exit) {
            StatLine s;
            if (!read_stat(m_started, s) || s.state == 'Z' || s.state == 'X') m_exit = *m_requested_exit;
        }
    }

    pid_t m_keeper;
    int m_keeper_pidfd;
    int m_ctl_w;
    int m_report_r;
    pid_t m_started;
    int m_started_pidfd = -1;
    bool m_keeper_reaped = false;
    bool m_all_ended = false;
    std::optional<int> m_keeper_status;
    std::optional<std::uint32_t> m_exit;
    std::optional<std::uint32_t> m_requested_exit;
};

class LinuxJobFactory final : public JobFactory {
public:
    // The keeper program lies beside the program that starts games.
    LinuxJobFactory() {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) m_program_fd = ::open((self.parent_path() / k_keeper_program).c_str(), O_PATH | O_CLOEXEC);
    }
    ~LinuxJobFactory() override { close_fd(m_program_fd); }
    LinuxJobFactory(const LinuxJobFactory&) = delete;
    LinuxJobFactory& operator=(const LinuxJobFactory&) = delete;

    JobStart start(const std::filesystem::path& application, const std::string& command_line,
                   const std::filesystem::path& working_folder) override {
        if (application.native().find('\0') != std::string::npos || command_line.find('\0') != std::string::npos ||
            working_folder.native().find('\0') != std::string::npos)
            return JobStart(JobStartStep::create_process, EINVAL);
        std::vector<std::string> args = split_command_line(command_line);
        if (args.empty()) args.push_back(application.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string app = application.string();
        const std::string cwd = working_folder.string();

        int ctl[2] = {-1, -1}, rep[2] = {-1, -1}, go[2] = {-1, -1}, err[2] = {-1, -1};
        auto close_all = [&] {
            for (int* p : {ctl, rep, go, err}) {
                close_fd(p[0]);
                close_fd(p[1]);
            }
        };
        // The two channels the launcher writes to are socket pairs, so a send to a process
        // that is gone fails instead of raising SIGPIPE.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0 || ::pipe2(rep, O_CLOEXEC) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            int e = errno;
            close_all();
            return JobStart(JobStartStep::create_job, e);
        }
        int all[8] = {ctl[0], ctl[1], rep[0], rep[1], go[0], go[1], err[0], err[1]};
        if (!lift_off_stdio(all, 8)) {
            int e = errno;
            close_all();
            return JobStart(JobStartStep::create_job, e);
        }
        ctl[0] = all[0], ctl[1] = all[1], rep[0] = all[2], rep[1] = all[3];
        go[0] = all[4], go[1] = all[5], err[0] = all[6], err[1] = all[7];

        KeeperPlan plan{ctl[0], rep[1], go[0], err[1], app.c_str(), argv.data(), environ, cwd.c_str()};
        // Everything the keeper program needs, made before the fork.
        std::string ends = std::to_string(ctl[0]) + "," + std::to_string(rep[1]) + "," + std::to_string(go[0]) + "," +
                           std::to_string(err[1]);
        std::string keeper_name = k_keeper_program;
        std::vector<char*> keeper_argv{keeper_name.data(), ends.data(), const_cast<char*>(app.c_str()),
                                       const_cast<char*>(cwd.c_str())};
        keeper_argv.insert(keeper_argv.end(), argv.begin(), argv.end());  // ends with its null
        const KeeperExec fresh{m_program_fd, keeper_argv.data()};
        pid_t keeper = ::fork();
        if (keeper < 0) {
            int e = errno;
            close_all();
            return JobStart(JobStartStep::create_job, e);
        }
        if (keeper == 0) start_keeper(plan, fresh);

        close_fd(ctl[0]);
        close_fd(rep[1]);
        close_fd(go[0]);
        close_fd(err[1]);
        int keeper_pidfd = sys_pidfd_open(keeper);

        // From here on the job owns the keeper, the control pipe and the report pipe:
        // dropping it on any failure below ends whatever was started.
        Record first{};
        int got = wait_readable(rep[0], k_setup_timeout_ms) ? read_all(rep[0], &first, sizeof first) : -1;
        auto job = std::make_unique<LinuxJob>(keeper, keeper_pidfd, ctl[1], rep[0], first.kind == k_rec_started ? pid_t(first.a) : 0);
        ctl[1] = rep[0] = -1;
        auto fail_with = [&](JobStartStep step, int e) {
            close_fd(go[1]);
            close_fd(err[0]);
            if (job) (void)job->terminate(1);
            job.reset();
            return JobStart(step, e);
        };
        if (got != 1) return fail_with(JobStartStep::create_job, got == 0 ? EPIPE : (errno ? errno : ETIMEDOUT));
        if (first.kind == k_rec_setup_failed) return fail_with(JobStartStep(first.a), int(first.b));
        if (first.kind != k_rec_started) return fail_with(JobStartStep::create_job, EPROTO);

        // The started process is still waiting for the go byte, so its id is stable here.
        int started_pidfd = sys_pidfd_open(pid_t(first.a));
        if (started_pidfd < 0) return fail_with(JobStartStep::assign_and_resume, errno);
        job->set_started_pidfd(started_pidfd);

        char byte = 'g';
        if (!send_all(go[1], &byte, 1)) return fail_with(JobStartStep::assign_and_resume, errno);
        close_fd(go[1]);

        // End of file on the error pipe: exec succeeded (the pipe is close-on-exec).
        std::int32_t child_err = 0;
        int r = wait_readable(err[0], k_setup_timeout_ms) ? read_all(err[0], &child_err, sizeof child_err) : -1;
        close_fd(err[0]);
        if (r == 1) return fail_with(JobStartStep::create_process, child_err);
        if (r != 0) return fail_with(JobStartStep::create_process, ETIMEDOUT);
        return JobStart(std::move(job));
    }

private:
    int m_program_fd = -1;
};

class PidfdProcess final : public ProcessHandle {
public:
    explicit PidfdProcess(int fd) : m_fd(fd) {}
    ~PidfdProcess() override { close_fd(m_fd); }
    bool has_exited() override { return wait_exit(0); }
    bool wait_exit(int ms) override { return wait_readable(m_fd, ms); }
    int terminate(std::uint32_t) override {
        // A signal cannot carry an exit code; SIGKILL cannot be caught or ignored.
        return sys_pidfd_send_signal(m_fd, SIGKILL) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

}  // namespace

std::shared_ptr<JobFactory> make_job_factory() { return std::make_shared<LinuxJobFactory>(); }

std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid, int& os_error) {
    os_error = 0;
    if (pid == 0 || pid > std::uint32_t(INT32_MAX)) {
        os_error = ESRCH;
        return nullptr;
    }
    int fd = sys_pidfd_open(pid_t(pid));
    if (fd < 0) {
        os_error = errno;
        return nullptr;
    }
    return std::make_unique<PidfdProcess>(fd);
}

}  // namespace tolvane::platform
