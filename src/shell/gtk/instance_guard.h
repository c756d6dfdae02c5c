#pragma once
// One launcher per user: the running copy listens on an abstract Unix socket whose name
// carries the user id; a later copy connects, asks it to show its window and leaves.
// Abstract names vanish with the process that holds them, so a crash leaves nothing behind.
#include <optional>
#include <string>

#include "base/result.h"

namespace tolvane::shell {

// "tolvane-launcher-<uid>": the abstract socket name for this user.
std::string instance_name_for_current_user();

class InstanceGuard {
public:
    // Either becomes the running copy (a guard is returned) or tells the running copy to
    // show itself and returns nullopt. Fails when neither is possible, e.g. when the
    // name is held by a process of another user.
    static Result<std::optional<InstanceGuard>> claim(const std::string& name);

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
    explicit InstanceGuard(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace tolvane::shell
