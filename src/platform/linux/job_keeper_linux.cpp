// The job stand-in. start() forks a keeper; the keeper makes itself the leader of a new
// process group, becomes the child subreaper (so descendants that leave the group stay
// its descendants) and forks the program, which waits on a pipe before exec: it belongs
// to the job before it runs a single instruction of its own. The launcher keeps the write
// end of a control pipe; when it is closed (the handle dropped, or the launcher dying by
// any signal, SIGKILL included) or a kill request arrives, the keeper kills the group and
// every descendant, then exits.
//
// The forked child starts the small keeper program (keeper/main.cpp) in its place: a plain
// fork would hold a copy-on-write share of everything the launcher had in memory when the
// game started, the web page's share included, for as long as the game runs. Without that
// program the fork keeps the job itself. Between fork and exec, and in the keeper, only raw
// system calls: no allocation, no stdio.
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

#include "platform/job.h"
#include "platform/linux/job_keeper_linux.h"

namespace tolvane::platform::job_keeper {

constexpr int k_kill_deadline_ms = 5'000;

int sys_pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// ---- async-signal-safe helpers (used in the keeper and the started child) ----

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// For the launcher's side: a keeper that is gone must give EPIPE, not SIGPIPE.
bool send_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads exactly n bytes; 1 done, 0 clean end of file before any byte, -1 error.
int read_all(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return got == 0 ? 0 : -1;
        got += size_t(r);
    }
    return 1;
}

long monotonic_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Moves `fds` to 3, 4, ... and closes every other descriptor above 2.
bool arrange_fds(int* fds, int n) {
    for (int i = 0; i < n; ++i) {
        int lifted = ::fcntl(fds[i], F_DUPFD, 3 + n);
        if (lifted < 0) return false;
        fds[i] = lifted;
    }
    for (int i = 0; i < n; ++i) {
        if (::dup2(fds[i], 3 + i) < 0) return false;
        fds[i] = 3 + i;
    }
    return ::close_range(unsigned(3 + n), ~0u, 0) == 0;
}


// Parses /proc/<pid>/stat without allocating. False when the process is gone.
bool read_stat(pid_t pid, StatLine& out) {
    char path[64];
    // "/proc/" + up to 10 digits + "/stat"
    char digits[16];
    int nd = 0;
    for (unsigned v = unsigned(pid); nd == 0 || v != 0; v /= 10) digits[nd++] = char('0' + v % 10);
    int k = 0;
    for (const char* s = "/proc/"; *s; ++s) path[k++] = *s;
    while (nd > 0) path[k++] = digits[--nd];
    for (const char* s = "/stat"; *s; ++s) path[k++] = *s;
    path[k] = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: the state follows the last ')'.
    char* close_paren = nullptr;
    for (char* c = buf; *c; ++c)
        if (*c == ')') close_paren = c;
    if (!close_paren || close_paren[1] != ' ') return false;
    char* c = close_paren + 2;
    out.state = *c++;
    auto number = [&](pid_t& v) {
        while (*c == ' ') ++c;
        bool neg = *c == '-';
        if (neg) ++c;
        long x = 0;
        while (*c >= '0' && *c <= '9') x = x * 10 + (*c++ - '0');
        v = pid_t(neg ? -x : x);
    };
    number(out.ppid);
    number(out.pgrp);
    return true;
}


// Exit status in the shape a Windows caller expects: crashes become the exception codes
// Windows reports for them, so messages read the same on every platform.
std::uint32_t exit_code_from_status(int status) {
    if (WIFEXITED(status)) return std::uint32_t(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        switch (WTERMSIG(status)) {
            case SIGSEGV:
            case SIGBUS: return 0xC0000005u;  // access violation
            case SIGILL: return 0xC000001Du;  // illegal instruction
            case SIGFPE: return 0xC0000094u;  // integer division by zero
            case SIGABRT: return 3u;          // what abort() reports there
            default: return 128u + std::uint32_t(WTERMSIG(status));
        }
    }
    return 1u;
}


[[noreturn]] void run_started_child(int go_r, int err_w, pid_t keeper, const KeeperPlan& plan) {
    // Nothing of the keeper's signal set-up may leak into the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(s, &sa, nullptr);
    }
    // The keeper is single-threaded, so this fires exactly when the keeper itself dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    char go = 0;
    if (read_all(go_r, &go, 1) != 1) ::_exit(127);  // the launcher gave up before resuming
    ::close(go_r);
    ::fcntl(err_w, F_SETFD, FD_CLOEXEC);
    std::int32_t err = 0;
    if (plan.working_folder[0] && ::chdir(plan.working_folder) != 0) {
        err = errno;
    } else {
        ::execve(plan.application, plan.argv, plan.envp);
        err = errno;
    }
    (void)write_all(err_w, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void start_keeper(const KeeperPlan& plan, const KeeperExec& fresh) {
    if (fresh.program_fd >= 0) {
        // The four ends must survive the exec; everything else of ours is close-on-exec.
        bool kept = true;
        for (int fd : {plan.ctl_r, plan.report_w, plan.go_r, plan.err_w}) kept = kept && ::fcntl(fd, F_SETFD, 0) == 0;
        if (kept) ::syscall(SYS_execveat, fresh.program_fd, "", fresh.argv, plan.envp, AT_EMPTY_PATH);
    }
    run_keeper(plan);
}

bool plan_from_arguments(int argc, char** argv, char** envp, KeeperPlan& plan) {
    if (argc < 5) return false;
    int fds[4] = {-1, -1, -1, -1};
    const char* at = argv[1];
    for (int i = 0; i < 4; ++i) {
        int v = 0;
        const char* from = at;
        while (*at >= '0' && *at <= '9' && v < 100000) v = v * 10 + (*at++ - '0');
        if (at == from || *at != (i < 3 ? ',' : '\0')) return false;
        fds[i] = v;
        ++at;
    }
    for (int fd : fds)
        if (::fcntl(fd, F_GETFD) < 0) return false;
    plan = KeeperPlan{fds[0], fds[1], fds[2], fds[3], argv[2], argv + 4, envp, argv[3]};
    return true;
}

[[noreturn]] void run_keeper(KeeperPlan plan) {
    int fds[4] = {plan.ctl_r, plan.report_w, plan.go_r, plan.err_w};
    if (!arrange_fds(fds, 4)) ::_exit(120);
    const int ctl_r = fds[0], report_w = fds[1], go_r = fds[2], err_w = fds[3];
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    auto report = [&](std::uint32_t kind, std::uint32_t a, std::uint32_t b) {
        Record r{kind, a, b};
        (void)write_all(report_w, &r, sizeof r);
    };
    // Writing to a launcher that is gone must fail, not kill the keeper.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(s, &dfl, nullptr);
    }
    sigset_t chld;
    ::sigemptyset(&chld);
    ::sigaddset(&chld, SIGCHLD);
    if (::sigprocmask(SIG_SETMASK, &chld, nullptr) != 0) {
        report(k_rec_setup_failed, std::uint32_t(JobStartStep::create_job), std::uint32_t(errno));
        ::_exit(121);
    }
    int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        report(k_rec_setup_failed, std::uint32_t(JobStartStep::create_job), std::uint32_t(errno));
        ::_exit(121);
    }
    // The job's rule: the group is the job, and descendants that leave the group are
    // handed back to the keeper when their parent ends.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        report(k_rec_setup_failed, std::uint32_t(JobStartStep::set_limit), std::uint32_t(errno));
        ::_exit(122);
    }
    const pid_t self = ::getpid();
    pid_t started = ::fork();
    if (started < 0) {
        report(k_rec_setup_failed, std::uint32_t(JobStartStep::create_process), std::uint32_t(errno));
        ::_exit(123);
    }
    if (started == 0) {
        ::close(ctl_r);
        ::close(report_w);
        ::close(sfd);
        run_started_child(go_r, err_w, self, plan);
    }
    ::close(go_r);
    ::close(err_w);
    report(k_rec_started, std::uint32_t(started), 0);

    bool started_reaped = false;
    std::uint32_t kill_code = 1;
    bool killing = false;
    auto reap = [&] {
        int st = 0;
        pid_t p;
        while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) {
            if (p == started && !started_reaped) {
                started_reaped = true;
                const bool killed_by_us = killing && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
                report(k_rec_exited, killed_by_us ? kill_code : exit_code_from_status(st), 0);
            }
        }
    };

    for (;;) {
        struct pollfd p[2] = {{ctl_r, POLLIN, 0}, {sfd, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (p[1].revents) {
            struct signalfd_siginfo si;
            while (::read(sfd, &si, sizeof si) > 0) {
            }
            reap();
        }
        if (p[0].revents) {
            char cmd = 0;
            ssize_t r;
            do r = ::read(ctl_r, &cmd, 1);
            while (r < 0 && errno == EINTR);
            if (r == 1 && cmd == 'K') {
                std::uint32_t code = 1;
                if (read_all(ctl_r, &code, sizeof code) == 1) kill_code = code;
                break;
            }
            if (r <= 0) break;  // the handle was closed or the launcher ended
        }
    }

    // Kill the group and every descendant until none is left. Killed parents hand their
    // children to us, so each pass reaches one level further down.
    killing = true;
    const long deadline = monotonic_ms() + k_kill_deadline_ms;
    for (;;) {
        bool any = false;
        for_each_pid([&](pid_t pid) {
            if (pid == self) return;
            StatLine s;
            if (!read_stat(pid, s) || s.state == 'Z' || s.state == 'X') return;
            if (s.pgrp != self && s.ppid != self) return;
            any = true;
            // Re-check through a pidfd so a recycled id is never signalled.
            int pfd = sys_pidfd_open(pid);
            if (pfd < 0) return;
            StatLine again;
            if (read_stat(pid, again) && (again.pgrp == self || again.ppid == self)) (void)sys_pidfd_send_signal(pfd, SIGKILL);
            ::close(pfd);
        });
        reap();
        if (!any) break;
        if (monotonic_ms() > deadline) ::_exit(2);
        struct timespec ts {0, 2'000'000};
        ::nanosleep(&ts, nullptr);
    }
    ::_exit(0);
}

// Lifts descriptors off 0..2 so a launcher started without standard streams cannot hand
// a pipe end to the program as its stdin or stdout.
bool lift_off_stdio(int* fds, int n) {
    int low[8];
    int nlow = 0;
    for (int i = 0; i < n; ++i) {
        if (fds[i] >= 3) continue;
        int lifted = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (lifted < 0) return false;
        low[nlow++] = fds[i];
        fds[i] = lifted;
    }
    for (int i = 0; i < nlow; ++i) ::close(low[i]);
    return true;
}

// Waits for `fd` to become readable; false on time-out.
bool wait_readable(int fd, int timeout_ms) {
    const long until = monotonic_ms() + timeout_ms;
    for (;;) {
        struct pollfd p {fd, POLLIN, 0};
        long left = until - monotonic_ms();
        if (left < 0) left = 0;
        int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}


}  // namespace tolvane::platform::job_keeper
