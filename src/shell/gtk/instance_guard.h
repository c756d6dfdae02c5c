#pragma once
// One launcher per user: the running copy holds a lock file and listens on a Unix socket
// beside it, both in the user's private runtime folder; a later copy connects, asks it to
// show its window and leaves. The folder's permissions keep other users from taking the
// name first; the lock dies with its holder, so a crash leaves nothing that blocks.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tolvane::shell {

// The folder only this user can enter: $XDG_RUNTIME_DIR when it is a real directory owned
// by the user with no access for others, else /run/user/<uid> on the same terms, else
// /tmp/tolvane-launcher-<uid>, created for the purpose and checked the same way.
Result<std::filesystem::path> private_runtime_folder();

// "<private runtime folder>/<name>.sock"; `name` is "tolvane-launcher" outside tests.
Result<std::filesystem::path> instance_socket_path(const std::string& name);

class InstanceGuard {
public:
    // Either becomes the running copy (a guard is returned) or tells the running copy to
    // show itself and returns nullopt. Fails when neither is possible, e.g. when the
    // socket is answered by a process of another user.
    static Result<std::optional<InstanceGuard>> claim(const std::filesystem::path& socket_path);

    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    // The listening socket (non-blocking, close-on-exec), for the UI loop to watch.
    int fd() const { return m_fd; }

    // Accepts every waiting connection; true when at least one came from this user (a
    // later copy asking to be shown). Connections from other users are dropped unanswered.
    bool accept_show_requests();

private:
    InstanceGuard(int fd, int lock_fd, std::filesystem::path path)
        : m_fd(fd), m_lock_fd(lock_fd), m_path(std::move(path)) {}
    void release();
    int m_fd = -1;
    int m_lock_fd = -1;
    std::filesystem::path m_path;
};

}  // namespace tolvane::shell
