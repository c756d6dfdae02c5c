#pragma once
// The keeper of the job stand-in and the raw-system-call helpers it shares with the
// launcher's side of the job (job_linux.cpp). Internal to the Linux platform.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tolvane::platform::job_keeper {

// Keeper -> launcher records, fixed size so one write is one record.
enum : std::uint32_t { k_rec_started = 1, k_rec_setup_failed = 2, k_rec_exited = 3 };
struct Record {
    std::uint32_t kind;
    std::uint32_t a;
    std::uint32_t b;
};

inline constexpr int k_setup_timeout_ms = 10'000;
inline constexpr int k_keeper_exit_timeout_ms = 10'000;

int sys_pidfd_open(pid_t pid);
int sys_pidfd_send_signal(int pidfd, int sig);
void close_fd(int& fd);
// For the launcher's side: a keeper that is gone must give EPIPE, not SIGPIPE.
bool send_all(int fd, const void* data, size_t n);
// Reads exactly n bytes; 1 done, 0 clean end of file before any byte, -1 error.
int read_all(int fd, void* data, size_t n);
long monotonic_ms();

struct StatLine {
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
};
// Parses /proc/<pid>/stat without allocating. False when the process is gone.
bool read_stat(pid_t pid, StatLine& out);

// Calls f(pid) for every numeric entry of /proc. False when /proc cannot be listed.
template <class F>
bool for_each_pid(F&& f) {
    int dfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    alignas(8) char buf[8192];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            const char* s = d->d_name;
            if (*s < '0' || *s > '9') continue;
            long v = 0;
            bool numeric = true;
            for (; *s; ++s) {
                if (*s < '0' || *s > '9') {
                    numeric = false;
                    break;
                }
                v = v * 10 + (*s - '0');
            }
            if (numeric) f(pid_t(v));
        }
    }
    ::close(dfd);
    return true;
}

struct KeeperPlan {
    int ctl_r, report_w, go_r, err_w;
    const char* application;
    char* const* argv;
    char* const* envp;
    const char* working_folder;
};

// The keeper program, opened when the job factory is made (it stays the same file even if
// an update replaces it on disk), and its argument list, built before the fork:
// {"tolvane-job-keeper", "CTL,REPORT,GO,ERR", application, working folder, arguments...}.
inline constexpr const char* k_keeper_program = "tolvane-job-keeper";
struct KeeperExec {
    int program_fd = -1;
    char* const* argv = nullptr;
};
// The plan a keeper program reads from its arguments; false when they are not a keeper's.
bool plan_from_arguments(int argc, char** argv, char** envp, KeeperPlan& plan);

// Runs in the forked child: becomes the keeper, afresh when it can; never returns.
[[noreturn]] void start_keeper(const KeeperPlan& plan, const KeeperExec& fresh);
// The keeper's work; never returns.
[[noreturn]] void run_keeper(KeeperPlan plan);

// Lifts descriptors off 0..2 so a launcher started without standard streams cannot hand
// a pipe end to the program as its stdin or stdout.
bool lift_off_stdio(int* fds, int n);
// Waits for `fd` to become readable; false on time-out.
bool wait_readable(int fd, int timeout_ms);

}  // namespace tolvane::platform::job_keeper
