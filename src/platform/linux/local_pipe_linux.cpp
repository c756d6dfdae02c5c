// Discord's IPC on Linux: Unix stream sockets named discord-ipc-N in the runtime or
// temporary folder. The peer's pid comes from SO_PEERCRED, which the kernel records
// when the server called listen(), so it cannot be forged by the peer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/local_pipe.h"

namespace tolvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one connected socket descriptor and closes it on destruction; copying is deleted so the
// descriptor is closed exactly once.
class UnixPipe final : public LocalPipe {
public:
    explicit UnixPipe(int fd) : m_fd(fd) {}
    ~UnixPipe() override { ::close(m_fd); }
    UnixPipe(const UnixPipe&) = delete;
    UnixPipe& operator=(const UnixPipe&) = delete;

    // Asks the kernel for the peer's credentials. A failed call, a short answer or a non-positive
    // pid all give nullopt.
    std::optional<std::uint32_t> server_pid() const override {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
            return std::nullopt;
        return std::uint32_t(cred.pid);
    }

    // Tries a non-blocking recv first, so a zero wait still returns data already queued. Only when
    // nothing is queued does it poll for the time left and loop back to recv. Example: wait 100 ms
    // and data arrives after 30 ms, so poll wakes and the next recv returns it; if nothing
    // arrives, the next pass finds no time left and answers would_block.
    PipeReadResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        while (true) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) return {PipeRead::data, std::size_t(n)};
            if (n == 0) return {PipeRead::closed, 0};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {PipeRead::error, 0};
            // Recomputed on each pass so repeated wakeups or interruptions never stretch past the
            // deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {PipeRead::would_block, 0};
            pollfd p{m_fd, POLLIN, 0};
            // Readiness and timeout both just loop back; the next recv and the deadline check
            // decide the answer.
            if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return {PipeRead::error, 0};
        }
    }

    // Sends in pieces, dropping each sent prefix, and polls for writability only when the socket
    // buffer is full. On a hard error or when the deadline passes it returns false, and bytes
    // already sent stay sent.
    bool write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
        const auto deadline = Clock::now() + limit;
        while (!bytes.empty()) {
            // MSG_NOSIGNAL: a client that went away must not kill the launcher with SIGPIPE.
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(std::size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return false;
        }
        return true;
    }

private:
    int m_fd;
};

// The path and its terminating null must fit in sun_path, so a path of sizeof sun_path bytes or
// more gives nullptr rather than being cut.
std::unique_ptr<LocalPipe> connect_socket(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    // CLOEXEC keeps the descriptor out of any child this process starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // Non-blocking: a server whose backlog is full answers EAGAIN (busy) instead of
    // holding the scan.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The descriptor is closed on every failure path above; from here the UnixPipe owns it.
    return std::make_unique<UnixPipe>(fd);
}

}  // namespace

// Only absolute values are kept, and /tmp is always appended last, so the list is never empty. A
// variable that already names /tmp makes that folder appear twice.
std::vector<std::filesystem::path> discord_ipc_dirs() {
    std::vector<std::filesystem::path> dirs;
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(var);
        if (v && v[0] == '/') dirs.emplace_back(v);
    }
    dirs.emplace_back("/tmp");
    return dirs;
}

// Folders are tried in order and the first successful connect wins, e.g. n = 0 looks for
// "discord-ipc-0" in each. Any failure in one folder moves on to the next.
std::unique_ptr<LocalPipe> open_discord_pipe(unsigned n, const std::vector<std::filesystem::path>& dirs) {
    const std::string name = "discord-ipc-" + std::to_string(n);
    for (const auto& dir : dirs)
        if (auto p = connect_socket(dir / name)) return p;
    return nullptr;
}

}  // namespace tolvane::platform
