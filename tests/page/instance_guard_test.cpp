// The single-instance guard with real sockets and real child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/instance_guard.h"

using tolvane::shell::InstanceGuard;

namespace {

std::string unique_name(const char* what) {
    return "tolvane-launcher-test-" + std::to_string(getpid()) + "-" + what;
}

enum ChildOutcome { told_running_copy = 10, became_primary = 11, claim_failed = 12 };

// Runs a claim in a child process; the exit status says what it became.
pid_t claim_in_child(const std::string& name, uid_t as_uid = static_cast<uid_t>(-1), int ready_fd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (as_uid != static_cast<uid_t>(-1) && setuid(as_uid) != 0) _exit(99);
    auto r = InstanceGuard::claim(name);
    if (!r) _exit(claim_failed);
    if (!r.value()) _exit(told_running_copy);
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "r", 1);
        pause();  // hold the name until killed
    }
    _exit(became_primary);
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Accepts show requests until `pid` has exited; true when one came in.
bool serve_until_exit(InstanceGuard& guard, pid_t pid, int* exit_code) {
    bool shown = false;
    for (int i = 0; i < 500; ++i) {
        pollfd p{guard.fd(), POLLIN, 0};
        if (poll(&p, 1, 10) > 0) shown = guard.accept_show_requests() || shown;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return shown;
        }
    }
    kill(pid, SIGKILL);
    *exit_code = wait_exit(pid);
    return shown;
}

}  // namespace

TEST(InstanceGuard, SecondCopyAsksTheFirstToShowItselfAndLeaves) {
    const std::string name = unique_name("second");
    auto first = InstanceGuard::claim(name);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first.value().has_value());
    // The listening socket must not leak into a launched game.
    EXPECT_TRUE(fcntl(first.value()->fd(), F_GETFD) & FD_CLOEXEC);

    int code = 0;
    const pid_t second = claim_in_child(name);
    EXPECT_TRUE(serve_until_exit(*first.value(), second, &code));
    EXPECT_EQ(code, told_running_copy);
}

TEST(InstanceGuard, NameIsFreeAgainAfterTheHolderCrashes) {
    const std::string name = unique_name("crash");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = claim_in_child(name, static_cast<uid_t>(-1), ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    {
        auto while_held = InstanceGuard::claim(name);
        ASSERT_TRUE(while_held) << while_held.error();
        EXPECT_FALSE(while_held.value().has_value());
    }
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_exit(holder), -SIGKILL);

    auto after = InstanceGuard::claim(name);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after.value().has_value());
}

TEST(InstanceGuard, AnotherUsersConnectionIsNotAShowRequest) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = unique_name("peer");
    auto guard = InstanceGuard::claim(name);
    ASSERT_TRUE(guard && guard.value());

    const pid_t stranger = fork();
    if (stranger == 0) {
        if (setuid(65534) != 0) _exit(99);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(98);
        char buf[8];
        // The running copy closes without answering.
        _exit(read(fd, buf, sizeof buf) == 0 ? 0 : 97);
    }
    int code = -1;
    EXPECT_FALSE(serve_until_exit(*guard.value(), stranger, &code));
    EXPECT_EQ(code, 0);
}

TEST(InstanceGuard, NameHeldByAnotherUserIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = unique_name("foreign");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = claim_in_child(name, 65534, ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);

    auto r = InstanceGuard::claim(name);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error(), "launcher instance guard: the name is held by another user");
    kill(holder, SIGKILL);
    wait_exit(holder);
}
