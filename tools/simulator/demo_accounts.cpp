#include "demo_accounts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "accounts/steam_account.h"
#include "base/json.h"
#include "platform/local_pipe.h"
#include "platform/platform.h"
#include "platform/registry.h"

extern char** environ;

namespace tolvane::sim {

namespace {

namespace fs = std::filesystem;

Result<fs::path> copy_as(const fs::path& from, const fs::path& dir, const std::string& name) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Copied under a temporary name and renamed, so a launcher that loads or runs the
    // file at that moment never sees half of it.
    const fs::path tmp = dir / ("." + name + ".tmp");
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + from.string() + ": " + ec.message());
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    fs::rename(tmp, dir / name, ec);
    if (ec) return fail("cannot place " + (dir / name).string() + ": " + ec.message());
    return dir / name;
}

Result<int> spawn(const fs::path& program, std::vector<std::string> args, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail("cannot start " + program.string());
    return int(pid);
}

void end(int& pid) {
    if (pid <= 0) return;
    // SIGKILL: the simulator blocks SIGTERM for its own use, and children inherit that.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::exists(p, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string vdf_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::vector<fs::path> dev_launcher_dirs() {
    std::vector<fs::path> dirs;
#ifdef TOLVANE_DEMO_LAUNCHER_DIRS
    std::string list = TOLVANE_DEMO_LAUNCHER_DIRS;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto semi = list.find('|', start);
        const std::string d = list.substr(start, semi - start);
        if (!d.empty()) dirs.emplace_back(d);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
#endif
    return dirs;
}

Result<std::unique_ptr<DemoAccounts>> DemoAccounts::start(const DemoAccountsOptions& o) {
#if !defined(TOLVANE_DEMO_FAKE_DISCORD) || !defined(TOLVANE_DEMO_STEAM) || !defined(TOLVANE_DEMO_FAKE_SDK)
    (void)o;
    return fail("demo accounts need the test helpers of a dev build");
#else
    std::unique_ptr<DemoAccounts> d(new DemoAccounts());

    // Discord: the first free discord-ipc-N of the folder the launcher looks in first, so
    // a real Discord client's socket is never taken over.
    const auto ipc_dirs = platform::discord_ipc_dirs();
    for (unsigned n = 0; n <= 9 && d->m_socket.empty(); ++n) {
        const fs::path candidate = ipc_dirs.front() / ("discord-ipc-" + std::to_string(n));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) d->m_socket = candidate;
    }
    if (d->m_socket.empty()) return fail("no free discord-ipc socket in " + ipc_dirs.front().string());
    auto discord = copy_as(TOLVANE_DEMO_FAKE_DISCORD, o.folder / "discord", "Discord.exe");
    if (!discord) return discord.failure();
    Json user = Json::object();
    user["id"] = o.discord_id;
    user["username"] = "demo_player";
    user["global_name"] = o.discord_name;
    auto dpid = spawn(discord.value(), {"--socket", d->m_socket.string(), "--user", dump_json(user)},
                      o.folder / "discord.log");
    if (!dpid) return dpid.failure();
    d->m_discord_pid = dpid.value();
    if (!wait_for_file(d->m_socket)) return fail("the stand-in Discord client did not start");

    // Steam: a running steam.exe, its registry values and its loginusers.vdf.
    d->m_steam_dir = o.folder / "steam";
    auto steam = copy_as(TOLVANE_DEMO_STEAM, d->m_steam_dir, "steam.exe");
    if (!steam) return steam.failure();
    auto spid = spawn(steam.value(), {}, o.folder / "steam.log");
    if (!spid) return spid.failure();
    d->m_steam_pid = spid.value();
    d->m_steam_id = std::to_string(k_steam_id64_base + o.steam_account);
    {
        std::error_code ec;
        fs::create_directories(d->m_steam_dir / "config", ec);
        std::ofstream vdf(d->m_steam_dir / "config" / "loginusers.vdf", std::ios::binary | std::ios::trunc);
        vdf << "\"users\"\n{\n\t\"" << d->m_steam_id << "\"\n\t{\n\t\t\"AccountName\"\t\t\"demo\"\n"
            << "\t\t\"PersonaName\"\t\t\"" << vdf_escape(o.steam_name) << "\"\n\t\t\"MostRecent\"\t\t\"1\"\n\t}\n}\n";
        if (!vdf) return fail("cannot write loginusers.vdf");
    }
    const auto registry = platform::host_platform().registry;
    if (!registry) return fail("no registry stand-in (XDG_CONFIG_HOME and HOME are unset)");
    using platform::Hive;
    using platform::RegValue;
    const char* steam_key = "Software\\Valve\\Steam";
    const char* active = "Software\\Valve\\Steam\\ActiveProcess";
    if (registry->set_value(Hive::current_user, steam_key, "SteamPath", RegValue::string(d->m_steam_dir.string())) != 0 ||
        registry->set_value(Hive::current_user, active, "pid", RegValue::dword(std::uint32_t(d->m_steam_pid))) != 0 ||
        registry->set_value(Hive::current_user, active, "ActiveUser", RegValue::dword(o.steam_account)) != 0)
        return fail("cannot write the Steam values into the registry stand-in");

    // The fake SDK beside each dev launcher binary: the launcher loads it from its own
    // folder only.
    for (const auto& dir : o.launcher_dirs) {
        auto copied = copy_as(TOLVANE_DEMO_FAKE_SDK, dir, fs::path(TOLVANE_DEMO_FAKE_SDK).filename().string());
        if (!copied) return copied.failure();
        d->m_sdk_copies.push_back(copied.value());
    }
    return d;
#endif
}

DemoAccounts::~DemoAccounts() {
    end(m_discord_pid);
    if (m_steam_pid > 0) {
        if (const auto registry = platform::host_platform().registry)
            (void)registry->set_value(platform::Hive::current_user, "Software\\Valve\\Steam\\ActiveProcess",
                                      "ActiveUser", platform::RegValue::dword(0));
    }
    end(m_steam_pid);
    std::error_code ec;
    if (!m_socket.empty()) fs::remove(m_socket, ec);
}

std::vector<std::string> DemoAccounts::describe() const {
    std::vector<std::string> lines;
    lines.push_back("discord_socket=" + m_socket.string());
    lines.push_back("steam_id=" + m_steam_id);
    for (const auto& p : m_sdk_copies) lines.push_back("discord_sdk=" + p.string());
    return lines;
}

}  // namespace tolvane::sim
