#pragma once
// Self-update tests: keys and signatures made by the real minisign program, a loopback
// HTTPS server that publishes releases, and a Core pointed at it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "community_server/https_server.h"
#include "fixtures/core_fixture.h"
#include "game/game_fixture.h"
#include "update/update_command.h"

namespace tolvane::test {

namespace fs = std::filesystem;

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs argv with stdin on /dev/null; true when it exits 0.
inline bool run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// This process's environment with `overrides` ("NAME=value") in place of its own values.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env = overrides;
    const auto overridden = [&](std::string_view entry) {
        for (const auto& o : overrides)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    return env;
}

// A release installer made as the release script makes it, around a stand-in launcher
// that adds a line `tag` to `notes` at each start and then runs `then` (shell).
// `filler` adds that many incompressible bytes to the payload; without `launcher` the
// payload holds everything but the launcher.
inline fs::path make_installer(const fs::path& dir, const std::string& version, const std::string& tag,
                               const fs::path& notes, const std::string& then = "exit 0", std::size_t filler = 0,
                               bool launcher = true) {
    const fs::path payload = dir / ("payload-" + tag);
    fs::create_directories(payload);
    if (launcher) {
        spit(payload / "tolvane-launcher", "#!/bin/sh\necho " + tag + " >> '" + notes.string() + "'\n" + then + "\n");
        fs::permissions(payload / "tolvane-launcher", fs::perms::owner_all);
    }
    spit(payload / "tolvane-headless", "#!/bin/sh\n");
    fs::permissions(payload / "tolvane-headless", fs::perms::owner_all);
    if (filler) {
        std::string bytes(filler, '\0');
        randombytes_buf(bytes.data(), bytes.size());
        spit(payload / "filler.bin", bytes);
    }
    const fs::path installer = dir / ("installer-" + tag + ".run");
    std::string text = slurp(fs::path(TOLVANE_TEST_SOURCE_DIR) / "../scripts/linux-installer-header.sh");
    for (auto at = text.find("@VERSION@"); at != std::string::npos; at = text.find("@VERSION@"))
        text.replace(at, 9, version);
    spit(installer, text);
    EXPECT_TRUE(run_program({"sh", "-c", "tar -czf - -C '" + payload.string() + "' . >> '" + installer.string() + "'"}));
    fs::permissions(installer, fs::perms::owner_all);
    return installer;
}

// Runs `installer --passive` as the launcher hands over to it (without --passive when
// `passive` is false, as a player starts it): started in a session of its own by a parent
// that ends `parent_seconds` later (and reaps no child meanwhile).
// This process adopts it when that parent ends, so its status can be read. `prefix` goes
// before the parent (e.g. nsenter); `while_running` gets the installer's process id once
// its parent has ended. Answers the exit status, 128 + N for signal N.
struct HandOver {
    std::vector<std::string> env;  // overrides, "NAME=value"
    std::vector<std::string> prefix;
    std::string parent_seconds = "1";
    bool passive = true;
    fs::path stderr_file = "/dev/null";
    std::function<void(pid_t)> while_running;

    int run(const fs::path& installer) const {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"sh", "-c",
                                 "setsid \"$0\" " + std::string(passive ? "--passive " : "") +
                                     "</dev/null >/dev/null 2>>\"$1\" & echo $!\nexec sleep " + parent_seconds,
                                 installer.string(), stderr_file.string()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs = environment_with(env);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        pid_t parent = -1;
        const int rc = ::posix_spawnp(&parent, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        char c;
        while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (rc != 0) return -1;
        int status = 0;
        ::waitpid(parent, &status, 0);
        const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
        if (pid <= 0) {
            ADD_FAILURE() << "no installer process id from its parent: " << line;
            return -1;
        }
        if (while_running) while_running(pid);
        if (::waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "installer " << pid << " is not this process's to wait for: " << std::strerror(errno)
                          << " stat: " << slurp("/proc/" + std::to_string(pid) + "/stat") << " me: " << ::getpid();
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A minisign key pair in `dir`, without a password.
struct MinisignKey {
    fs::path pub, sec;
    static MinisignKey make(const fs::path& dir) {
        fs::create_directories(dir);
        MinisignKey k{dir / "key.pub", dir / "key.sec"};
        EXPECT_TRUE(run_program({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()}))
            << "the minisign program is needed (Debian package minisign)";
        return k;
    }
    // The public key as the build carries it.
    std::string public_key_setting() const { return base64(slurp(pub)); }
    // The signature file of `file` as a release manifest carries it.
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        const fs::path sig = file.string() + ".minisig";
        std::error_code ec;
        fs::remove(sig, ec);
        std::vector<std::string> args{"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x", sig.string(),
                                      "-t", trusted_comment};
        if (legacy) args.push_back("-l");
        EXPECT_TRUE(run_program(args));
        return base64(slurp(sig));
    }
};

inline std::string comment_for(const std::string& version) {
    return "timestamp:1765700000\tfile:tolvane-launcher-" + version + "-linux-x86_64.run\tversion:" + version;
}

// A stand-in installer: records its arguments and its /proc stat line beside `marker`.
inline std::string stand_in_installer(const fs::path& marker) {
    return "#!/bin/sh\ncat /proc/$$/stat > '" + marker.string() + ".stat'\necho \"$#:$*\" > '" + marker.string() +
           ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
}

struct UpdateFixture {
    UpdateFixture() {
        auto started = HttpsServer::start();
        EXPECT_TRUE(started) << (started ? "" : started.error());
        server = std::move(started).value();
        key = MinisignKey::make(box.root() / "keys");
        Settings s = test_settings();
        s.api_origin = origin();
        s.updater_public_key = key.public_key_setting();
        s.extra_ca_file = server->ca_file();
        f = std::make_unique<CoreFixture>(s, server->ca_file());
        f->core->platform.processes =
            std::make_shared<ProcessesUnder>(platform::make_proc_process_table(), f->sandbox.root());
    }

    std::string origin() const {
        std::string u = server->url("/");
        u.pop_back();
        return u;
    }
    fs::path data_dir() const { return f->sandbox / "data"; }
    fs::path updates_dir() const { return data_dir() / "updates"; }
    void set_state(const std::string& state) { f->core->state.lock()->state = state; }

    // Publishes `manifest` at the release address.
    void publish_manifest(const Json& manifest) {
        const std::string body = manifest.dump();
        server->route("GET", "/updates/launcher/latest.json", [body](const ReceivedRequest&) {
            ServerResponse r;
            r.headers = {{"Content-Type", "application/json"}};
            r.body = body;
            return r;
        });
    }
    // A release of `version` whose installer is `installer`, signed by `signer` with
    // `trusted_comment`; the installer is served as `served` (default: as signed).
    void publish_release(const std::string& version, const std::string& installer, const MinisignKey& signer,
                         const std::string& trusted_comment, bool legacy = false,
                         std::optional<std::string> served = std::nullopt) {
        const fs::path file = box / "release" / "tolvane-launcher.run";
        fs::create_directories(file.parent_path());
        spit(file, installer);
        Json m = {{"version", version},
                  {"notes", "fixes"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", origin() + "/updates/launcher/tolvane-launcher.run"},
                      {"signature", signer.sign(file, trusted_comment, legacy)}}}}}};
        publish_manifest(m);
        const std::string body = served.value_or(installer);
        server->route("GET", "/updates/launcher/tolvane-launcher.run", [body](const ReceivedRequest&) {
            ServerResponse r;
            r.body = body;
            return r;
        });
    }
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server->requests()) n += r.path() == path;
        return n;
    }

    // The command as the dispatcher runs it; an exit of the launcher is reported as its code.
    struct Outcome {
        std::optional<CommandResult> result;
        std::optional<int> exit_code;
    };
    Outcome run(const Json& args = Json::object()) {
        std::lock_guard l(f->core->mod_operation);
        try {
            return Outcome{cmd_check_update(*f->core, args), std::nullopt};
        } catch (const ExitCalled& e) {
            return Outcome{std::nullopt, e.code};
        }
    }
    std::string run_error(const Json& args = Json::object()) {
        auto o = run(args);
        if (!o.result) return "<exited>";
        if (o.result->ok()) return "<answered " + o.result->value().dump() + ">";
        return o.result->error();
    }

    Sandbox box;
    std::unique_ptr<HttpsServer> server;
    MinisignKey key;
    std::unique_ptr<CoreFixture> f;
};

inline constexpr const char* k_close_game = "ปิดเกมก่อนติดตั้งอัปเดต Launcher";
inline constexpr const char* k_leave_queue = "ออกจากคิวหรือรอให้เชื่อมบัญชีเสร็จก่อนติดตั้งอัปเดต";
inline constexpr const char* k_check_failed = "ตรวจอัปเดต Launcher ไม่สำเร็จ";
inline constexpr const char* k_foreign_origin = "ปลายทางติดตั้ง Launcher อยู่นอกเซิร์ฟเวอร์ Tolvane";
inline constexpr const char* k_download_failed = "ดาวน์โหลดอัปเดตไม่สำเร็จ หรือไฟล์ไม่ผ่านการตรวจลายเซ็น";
inline constexpr const char* k_install_failed = "ติดตั้งอัปเดตไม่สำเร็จ";

}  // namespace tolvane::test
