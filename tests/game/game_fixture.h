#pragma once
// Game tests' fixtures: copies of the fake game program under the real image names,
// game folders, a registry hive in a temporary folder, and a Core wired to all of them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "app/dispatcher.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_shell.h"
#include "platform/job.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "platform/registry.h"

extern char** environ;

namespace tolvane::test {

namespace fs = std::filesystem;

inline fs::path fake_game_program() { return fs::path(TOLVANE_TEST_BIN_DIR) / "fake_game"; }
inline fs::path job_host_program() { return fs::path(TOLVANE_TEST_BIN_DIR) / "job_host"; }

// Copies the fake game to `dest` (an image name such as HogwartsLegacy.exe) with the
// steps it runs when started.
inline fs::path install_fake(const fs::path& dest, const std::vector<std::string>& plan = {}) {
    fs::create_directories(dest.parent_path());
    fs::copy_file(fake_game_program(), dest, fs::copy_options::overwrite_existing);
    fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream plan_file(dest.string() + ".plan");
    for (const auto& step : plan) plan_file << step << "\n";
    return dest;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    return false;
}

inline std::vector<std::string> report_values(const fs::path& report, const std::string& key) {
    std::vector<std::string> out;
    std::ifstream f(report);
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    return out;
}

inline pid_t read_pid_file(const fs::path& p) {
    pid_t pid = 0;
    if (!eventually([&] { return fs::exists(p); })) return 0;
    std::ifstream(p) >> pid;
    return pid;
}

// A program started directly by the test (outside any job); killed and reaped on drop.
class Spawned {
public:
    explicit Spawned(const fs::path& program, std::vector<std::string> args = {}) {
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = 0;
    }
    explicit Spawned(pid_t pid) : m_pid(pid) {}
    ~Spawned() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st;
            ::waitpid(m_pid, &st, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return m_pid; }
    // Waits until the program has exec'd into `image` (so scans see its final name).
    bool wait_image(const std::string& image) const {
        return eventually([&] {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", ec);
            return !ec && exe.filename() == image;
        });
    }

private:
    pid_t m_pid = 0;
};

inline void set_string(platform::Registry& reg, platform::Hive hive, const std::string& key, const std::string& name,
                       const std::string& value) {
    ASSERT_EQ(reg.set_value(hive, key, name, platform::RegValue::string(value)), platform::k_reg_ok);
}

constexpr const char* k_scheme_key_user = "Software\\Classes\\arcanemp\\shell\\open\\command";
constexpr const char* k_scheme_key_classes = "arcanemp\\shell\\open\\command";

// A complete game folder: Phoenix/Content/Paks and the game's executable at its top.
inline fs::path make_game_folder(const fs::path& root) {
    fs::create_directories(root / "Phoenix" / "Content" / "Paks");
    std::ofstream(root / "HogwartsLegacy.exe") << "MZ";
    return root;
}

// The real process table, showing only programs that run from under `root`: tests running
// at the same time (ours or anyone's) start game-named programs of their own.
class ProcessesUnder final : public platform::ProcessTable {
public:
    ProcessesUnder(std::shared_ptr<platform::ProcessTable> real, fs::path root)
        : m_real(std::move(real)), m_root(fs::canonical(root)) {}
    Result<std::vector<platform::ProcessInfo>> list() const override {
        auto all = m_real->list();
        if (!all) return all.failure();
        std::vector<platform::ProcessInfo> out;
        for (auto& p : *all)
            if (inside(p)) out.push_back(std::move(p));
        return out;
    }
    std::optional<platform::ProcessInfo> find(std::uint32_t pid) const override {
        auto p = m_real->find(pid);
        if (p && !inside(*p)) return std::nullopt;
        return p;
    }
    Result<platform::ProcessInfo> self() const override { return m_real->self(); }

private:
    bool inside(const platform::ProcessInfo& p) const {
        const std::string path = p.image_path.string(), root = m_root.string() + "/";
        return path.compare(0, root.size(), root) == 0;
    }
    std::shared_ptr<platform::ProcessTable> m_real;
    fs::path m_root;
};

// A Core on temporary folders with the real process table and jobs, a registry hive in
// the sandbox and no HTTP client.
struct GameCore {
    GameCore() {
        platform::Platform p;
        clock = std::make_shared<ManualClock>();
        p.clock = clock;
        p.config_dir = sandbox / "config";
        p.local_data_dir = sandbox / "data";
        p.program_dir = sandbox / "program";
        registry = platform::make_file_registry(sandbox / "registry");
        p.registry = registry;
        p.processes = std::make_shared<ProcessesUnder>(platform::make_proc_process_table(), sandbox.root());
        p.jobs = platform::make_job_factory();
        Settings s;
        s.game_host = "127.0.0.1";
        s.proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
        core = std::make_unique<Core>(std::move(s), std::move(p), nullptr, shell);
        dispatcher = std::make_unique<Dispatcher>(*core);
    }

    Sandbox sandbox;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<platform::Registry> registry;
    TestShell shell;
    std::unique_ptr<Core> core;
    std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace tolvane::test
