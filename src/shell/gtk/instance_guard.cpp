#include "shell/gtk/instance_guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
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

Address abstract_address(const std::string& name) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    // Leading NUL: the abstract namespace, no file to leave behind.
    const std::size_t n = std::min(name.size(), sizeof(a.addr.sun_path) - 1);
    std::memcpy(a.addr.sun_path + 1, name.data(), n);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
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

std::string instance_name_for_current_user() { return "tolvane-launcher-" + std::to_string(getuid()); }

Result<std::optional<InstanceGuard>> InstanceGuard::claim(const std::string& name) {
    const Address a = abstract_address(name);
    // A copy that is starting up may have bound but not listen()ed yet, or one may be
    // dying: try a few times before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail("launcher instance guard: socket failed");
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
            if (listen(fd, 8) == 0) return std::optional<InstanceGuard>(InstanceGuard(fd));
            close(fd);
            return fail("launcher instance guard: listen failed");
        }
        const int err = errno;
        close(fd);
        if (err != EADDRINUSE) return fail("launcher instance guard: bind failed");
        switch (ask_running_copy(a)) {
            case Ask::shown: return std::optional<InstanceGuard>();
            case Ask::foreign: return fail("launcher instance guard: the name is held by another user");
            case Ask::failed: return fail("launcher instance guard: cannot reach the running launcher");
            case Ask::nobody_listening: break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("launcher instance guard: cannot reach the running launcher");
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

InstanceGuard::~InstanceGuard() {
    if (m_fd >= 0) close(m_fd);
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
