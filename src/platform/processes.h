#pragma once
// A snapshot of the running processes, shaped after a Toolhelp snapshot: id, parent,
// image file name and full image path, plus what "the same session" means here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvane::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string image_name;              // file name of the executable, e.g. "steam.exe"
    std::filesystem::path image_path;    // full path of the executable; empty when unreadable
    // The user session the process belongs to. On Windows the session id; on Linux the
    // user id and the login session (audit session id where the kernel keeps one).
    std::uint32_t uid = 0;
    std::uint32_t login_session = 0;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Fails, with the system's error text and code, when the snapshot cannot be taken or
    // read to its end: a partial list would read as "no game running".
    virtual Result<std::vector<ProcessInfo>> list() const = 0;
    // Only the processes whose image name `wanted` accepts, with the same failures. A
    // table may skip reading the others at all (the Windows one opens none of them), so
    // a scan that runs every second asks this way.
    using NameFilter = std::function<bool(std::string_view image_name)>;
    virtual Result<std::vector<ProcessInfo>> list_named(const NameFilter& wanted) const {
        auto all = list();
        if (all) std::erase_if(*all, [&](const ProcessInfo& p) { return !wanted(p.image_name); });
        return all;
    }
    virtual std::optional<ProcessInfo> find(std::uint32_t pid) const = 0;
    // This process's own session, to compare against; fails when the system cannot tell it.
    virtual Result<ProcessInfo> self() const = 0;
    static bool same_session(const ProcessInfo& a, const ProcessInfo& b) {
        return a.uid == b.uid && a.login_session == b.login_session;
    }
};

// Reads /proc (or the given root, for tests).
std::shared_ptr<ProcessTable> make_proc_process_table(std::filesystem::path proc_root = "/proc");

}  // namespace tolvane::platform
