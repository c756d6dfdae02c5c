// The single-instance guard with real sockets and real child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/instance_guard.h"

using tolvane::shell::InstanceGuard;
namespace fs = std::filesystem;

namespace {

// A private folder (mode 0700) per test, as the user's runtime folder is.
class PrivateFolder {
public:
    // mkdtemp rewrites the XXXXXX in place with a unique suffix and creates the folder with mode
    // 0700, so tmpl must be a writable buffer.
    PrivateFolder() {
        std::string tmpl = (fs::temp_directory_path() / "tolvane-guard-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
    }
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    ~PrivateFolder() {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    const fs::path& dir() const { return m_dir; }

private:
    fs::path m_dir;
};

// One folder serves all tests in the process; it is created on first use and removed at exit, and
// each test uses its own name inside it.
PrivateFolder& folder() {
    static PrivateFolder f;
    return f;
}

fs::path unique_name(const char* what) { return folder().dir() / (std::string(what) + ".sock"); }

// Kept apart from the codes the children use for setup failures (97 to 99) and from the negative
// values wait_exit gives for signals.
enum ChildOutcome { told_running_copy = 10, became_primary = 11, claim_failed = 12 };

// Runs a claim in a child process; the exit status says what it became.
pid_t claim_in_child(const fs::path& name, uid_t as_uid = static_cast<uid_t>(-1), int ready_fd = -1) {
    // The parent gets the child's pid back at once. The child exits with _exit, so the static
    // folder and test framework state it copied are not torn down in the child.
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (as_uid != static_cast<uid_t>(-1) && setuid(as_uid) != 0) _exit(99);
    auto r = InstanceGuard::claim(name);
    if (!r) _exit(claim_failed);
    if (!r.value()) _exit(told_running_copy);
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "r", 1);
        // With a ready pipe, the child reports the claim and then holds the name until killed, so
        // the parent can test a name held by another process.
        pause();  // hold the name until killed
    }
    _exit(became_primary);
}

// A normal exit returns its code and a signal returns the negated signal number, so a kill reads
// as -SIGKILL.
int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Accepts show requests until `pid` has exited; true when one came in.
bool serve_until_exit(InstanceGuard& guard, pid_t pid, int* exit_code) {
    // Up to 500 polls of 10 ms each, about 5 s, then the child is killed so a stuck claim cannot
    // hang the test.
    bool shown = false;
    for (int i = 0; i < 500; ++i) {
        pollfd p{guard.fd(), POLLIN, 0};
        // accept_show_requests comes before the || so it still runs after an earlier request was
        // seen.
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

// The second copy must send a show request that the first copy serves, then exit reporting a
// running copy.
TEST(InstanceGuard, SecondCopyAsksTheFirstToShowItselfAndLeaves) {
    const fs::path name = unique_name("second");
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
    const fs::path name = unique_name("crash");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = claim_in_child(name, static_cast<uid_t>(-1), ready[1]);
    char c = 0;
    // Blocks until the child has claimed the name, so the claim below sees it held.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    {
        // The inner scope drops this result before the holder is killed.
        auto while_held = InstanceGuard::claim(name);
        ASSERT_TRUE(while_held) << while_held.error();
        EXPECT_FALSE(while_held.value().has_value());
    }
    // SIGKILL gives the holder no chance to clean up and leaves its socket file behind, yet the
    // claim afterwards must still succeed.
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_exit(holder), -SIGKILL);

    auto after = InstanceGuard::claim(name);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after.value().has_value());
}

TEST(InstanceGuard, AnotherUsersConnectionIsNotAShowRequest) {
    // Root is needed to switch the child to uid 65534.
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Only reachable by another user when the folder and the socket let it in: the
    // peer check still holds then.
    PrivateFolder shared;
    ::chmod(shared.dir().c_str(), 0711);
    const fs::path name = shared.dir() / "peer.sock";
    auto guard = InstanceGuard::claim(name);
    ASSERT_TRUE(guard && guard.value());
    ::chmod(name.c_str(), 0777);

    // The child connects as uid 65534. Exit 0 means the guard closed the connection without
    // sending anything, 98 means the connect failed, and 97 means data or an error came back.
    const pid_t stranger = fork();
    if (stranger == 0) {
        if (setuid(65534) != 0) _exit(99);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.c_str(), name.native().size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(98);
        char buf[8];
        // The running copy closes without answering.
        _exit(read(fd, buf, sizeof buf) == 0 ? 0 : 97);
    }
    int code = -1;
    EXPECT_FALSE(serve_until_exit(*guard.value(), stranger, &code));
    EXPECT_EQ(code, 0);
}

// A socket file left by bind with no listener must be replaced by the claim and removed when the
// guard is destroyed. A regular file under the name must make the claim fail and stay in place.
TEST(InstanceGuard, AStaleSocketIsReplacedAndAnythingElseIsLeftAlone) {
    const fs::path name = unique_name("stale");
    // A crashed copy's socket file, nobody listening.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.c_str(), name.native().size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    {
        auto claimed = InstanceGuard::claim(name);
        ASSERT_TRUE(claimed) << claimed.error();
        EXPECT_TRUE(claimed.value().has_value());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));  // removed on the way out

    // A file under the name is not the launcher's to delete.
    const fs::path other = unique_name("not-a-socket");
    { std::ofstream(other) << "keep"; }
    EXPECT_FALSE(InstanceGuard::claim(other));
    EXPECT_TRUE(fs::is_regular_file(other));
}

// A 0700 folder from XDG_RUNTIME_DIR is used for the socket path. A 0755 folder, a symlink to the
// private folder and a relative path must each be passed over or refused. The variable is restored
// at the end.
TEST(InstanceGuard, OnlyAPrivateRuntimeFolderIsUsed) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    const fs::path open_dir = folder().dir() / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0755);
    const fs::path link = folder().dir() / "link";
    fs::create_directory_symlink(folder().dir(), link);

    setenv("XDG_RUNTIME_DIR", folder().dir().c_str(), 1);
    auto good = tolvane::shell::instance_socket_path("tolvane-launcher");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good.value(), folder().dir() / "tolvane-launcher.sock");
    for (const fs::path& bad : {open_dir, link, fs::path("relative")}) {
        setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
        auto chosen = tolvane::shell::private_runtime_folder();
        if (chosen) EXPECT_NE(chosen.value(), bad);
    }
    if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

// The old weakness: a name anyone could take. Another user binding the abstract name or
// anything it can reach cannot stop this user's launcher from starting.
TEST(InstanceGuard, AnotherUserCannotTakeTheNameFirst) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The child, running as uid 65534, binds an abstract name and tries to create name plus
    // ".lock" in this user's private folder, reporting 'y' or 'n' through the pipe. The real claim
    // must succeed afterwards.
    const fs::path name = unique_name("foreign");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t squatter = fork();
    if (squatter == 0) {
        if (setuid(65534) != 0) _exit(99);
        const std::string abstract = "tolvane-launcher-" + std::to_string(0);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // sun_path[0] stays zero from a{}, which puts the name in the abstract namespace, and the
        // length passed to bind counts only the bytes used.
        std::memcpy(a.sun_path + 1, abstract.data(), abstract.size());
        (void)bind(fd, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size()));
        (void)listen(fd, 1);
        // The private folder keeps it out.
        const bool got_in = open((name.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600) >= 0;
        (void)!write(ready[1], got_in ? "y" : "n", 1);
        pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(c, 'n');

    auto r = InstanceGuard::claim(name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r.value().has_value());
    kill(squatter, SIGKILL);
    wait_exit(squatter);
}
