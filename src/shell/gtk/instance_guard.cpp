#include "shell/gtk/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace tolvane::shell {

namespace {

constexpr char k_show_ack[] = "shown";

struct Address {
    sockaddr_un addr{};
    socklen_t len = 0;
};

std::optional<Address> path_address(const std::filesystem::path& path) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(a.addr.sun_path)) return std::nullopt;
    std::memcpy(a.addr.sun_path, text.data(), text.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return a;
}

// A real directory (not a link), owned by this user, that nobody else may enter.
bool is_private_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (!dir.is_absolute() || lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

enum class Ask { shown, nobody_listening, failed, foreign };

// Connects as a later copy and waits (briefly) for the running copy's acknowledgement.
Ask ask_running_copy(const Address& a) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Ask::failed;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
        const int err = errno;
        close(fd);
        return err == ECONNREFUSED || err == ENOENT ? Ask::nobody_listening : Ask::failed;
    }
    if (peer_uid(fd) != getuid()) {
        close(fd);
        return Ask::foreign;
    }
    pollfd p{fd, POLLIN, 0};
    char buf[sizeof k_show_ack] = {};
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < sizeof k_show_ack - 1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = recv(fd, buf + got, sizeof k_show_ack - 1 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    // A running copy that accepted but did not answer is still running: do not start
    // a second one either way.
    return Ask::shown;
}

}  // namespace

Result<std::filesystem::path> private_runtime_folder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && is_private_folder(xdg))
        return std::filesystem::path(xdg);
    const std::string uid = std::to_string(getuid());
    const std::filesystem::path run = "/run/user/" + uid;
    if (is_private_folder(run)) return run;
    const std::filesystem::path tmp = "/tmp/tolvane-launcher-" + uid;
    if (mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("launcher instance guard: cannot create " + tmp.string());
    // Someone else may have made it first; then it is not ours to use.
    if (!is_private_folder(tmp)) return fail("launcher instance guard: " + tmp.string() + " is not private to this user");
    return tmp;
}

Result<std::filesystem::path> instance_socket_path(const std::string& name) {
    auto folder = private_runtime_folder();
    if (!folder) return folder.failure();
    return folder.value() / (name + ".sock");
}

Result<std::optional<InstanceGuard>> InstanceGuard::claim(const std::filesystem::path& socket_path) {
    const auto a = path_address(socket_path);
    if (!a) return fail("launcher instance guard: socket path too long: " + socket_path.string());
    const std::filesystem::path lock_path = socket_path.string() + ".lock";
    // The lock decides who runs; the socket only carries the show requests. A copy that
    // is starting up may hold the lock but not listen yet, or one may be dying: try a few
    // times before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock_fd < 0) return fail("launcher instance guard: cannot open " + lock_path.string());
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // Ours now: whatever socket is left is a crashed copy's. Only a socket is
            // removed; anything else under the name is a fault to report.
            struct stat st {};
            if (lstat(socket_path.c_str(), &st) == 0) {
                if (!S_ISSOCK(st.st_mode) || unlink(socket_path.c_str()) != 0) {
                    close(lock_fd);
                    return fail("launcher instance guard: cannot replace " + socket_path.string());
                }
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->len) == 0 && listen(fd, 8) == 0)
                return std::optional<InstanceGuard>(InstanceGuard(fd, lock_fd, socket_path));
            if (fd >= 0) close(fd);
            close(lock_fd);
            return fail("launcher instance guard: cannot listen on " + socket_path.string());
        }
        const int lock_err = errno;
        close(lock_fd);
        if (lock_err != EWOULDBLOCK) return fail("launcher instance guard: cannot lock " + lock_path.string());
        switch (ask_running_copy(*a)) {
            case Ask::shown: return std::optional<InstanceGuard>();
            case Ask::foreign: return fail("launcher instance guard: the socket is answered by another user");
            case Ask::failed: return fail("launcher instance guard: cannot reach the running launcher");
            case Ask::nobody_listening: break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("launcher instance guard: cannot reach the running launcher");
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_lock_fd(std::exchange(other.m_lock_fd, -1)),
      m_path(std::move(other.m_path)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_lock_fd = std::exchange(other.m_lock_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
    if (m_fd >= 0) {
        close(m_fd);
        // Still under the lock, so the name cannot be another copy's yet.
        if (m_lock_fd >= 0) unlink(m_path.c_str());
    }
    if (m_lock_fd >= 0) close(m_lock_fd);
    m_fd = -1;
    m_lock_fd = -1;
}

bool InstanceGuard::accept_show_requests() {
    bool show = false;
    for (;;) {
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: nothing more waiting
        }
        if (peer_uid(c) == getuid()) {
            show = true;
            (void)send(c, k_show_ack, sizeof k_show_ack - 1, MSG_NOSIGNAL);
        }
        close(c);
    }
    return show;
}

}  // namespace tolvane::shell
