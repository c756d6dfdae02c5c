// Process snapshot from /proc. "Same session" is the same user and the same login
// session: the audit session id where the kernel keeps one, else the same user only
// (the id then reads as 4294967295 for every process).
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"
#include "platform/processes.h"

namespace tolvane::platform {

namespace {

// Reads at most 8192 bytes, so a longer file is cut. A file that cannot be opened gives nullopt,
// and an empty one gives an empty string.
std::optional<std::string> read_small(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::string s;
    s.resize(8192);
    f.read(s.data(), std::streamsize(s.size()));
    s.resize(size_t(f.gcount()));
    return s;
}

// Reads every process from the folders named by pid under m_root, which tests can point away from
// /proc.
class ProcTable final : public ProcessTable {
public:
    explicit ProcTable(std::filesystem::path root) : m_root(std::move(root)) {}

    // Only entries whose whole name is a decimal pid count, e.g. "self" or "12a" is skipped. A
    // process that ends or cannot be read between listing and reading is dropped quietly; only a
    // failure of the directory walk itself fails the list.
    Result<std::vector<ProcessInfo>> list() const override {
        std::vector<ProcessInfo> out;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(m_root, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::uint32_t pid = 0;
            auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // The end-pointer check rejects trailing characters, and from_chars also rejects a
            // number too large for 32 bits.
            if (e != std::errc() || p != name.data() + name.size()) continue;
            if (auto info = read(pid)) out.push_back(std::move(*info));
        }
        if (ec) return fail_os(system_error_text(ec.value()), ec.value());
        return out;
    }

    std::optional<ProcessInfo> find(std::uint32_t pid) const override { return read(pid); }

    // Never fails: when its own entry cannot be read, the result is built from getpid and getuid
    // with the no-session value.
    Result<ProcessInfo> self() const override {
        if (auto me = read(std::uint32_t(::getpid()))) return *me;
        ProcessInfo p;
        p.pid = std::uint32_t(::getpid());
        p.uid = ::getuid();
        p.login_session = 0xFFFFFFFFu;
        return p;
    }

private:
    // Needs a readable status file with a Uid line and a readable exe link. A zombie, or a process
    // missing any of these, gives nullopt.
    std::optional<ProcessInfo> read(std::uint32_t pid) const {
        const auto dir = m_root / std::to_string(pid);
        auto status = read_small(dir / "status");
        if (!status) return std::nullopt;
        ProcessInfo info;
        info.pid = pid;
        bool have_uid = false;
        std::istringstream lines(*status);
        std::string line;
        while (std::getline(lines, line)) {
            // strtoul skips the tab after the colon and stops at the first non-digit.
            if (line.rfind("PPid:", 0) == 0) info.parent_pid = std::uint32_t(std::strtoul(line.c_str() + 5, nullptr, 10));
            if (line.rfind("Uid:", 0) == 0) {
                // Real uid first; the effective one follows.
                info.uid = std::uint32_t(std::strtoul(line.c_str() + 4, nullptr, 10));
                have_uid = true;
            }
            // Matches a line such as "State:\tZ (zombie)".
            if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos &&
                line.find("zombie") != std::string::npos)
                return std::nullopt;  // a zombie is no longer running
        }
        if (!have_uid) return std::nullopt;
        auto sid = read_small(dir / "sessionid");
        // A missing sessionid file gives the same value the kernel reports when no session is
        // kept, so both compare as equal sessions.
        info.login_session = sid ? std::uint32_t(std::strtoul(sid->c_str(), nullptr, 10)) : 0xFFFFFFFFu;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(dir / "exe", ec);
        if (!ec) {
            std::string s = exe.string();
            const std::string deleted = " (deleted)";
            // Strips the suffix the kernel adds once the executable file has been replaced or
            // removed, e.g. "/usr/bin/game (deleted)" becomes "/usr/bin/game".
            if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
                s.resize(s.size() - deleted.size());
            info.image_path = s;
            info.image_name = info.image_path.filename().string();
        } else {
            // Kernel threads and processes we may not inspect have no readable image.
            return std::nullopt;
        }
        return info;
    }

    std::filesystem::path m_root;
};

}  // namespace

std::shared_ptr<ProcessTable> make_proc_process_table(std::filesystem::path proc_root) {
    return std::make_shared<ProcTable>(std::move(proc_root));
}

}  // namespace tolvane::platform
