#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "fixtures/simulator_process.h"
#include "update_fixture.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

// The headless launcher as a child: requests on its stdin, answers on its stdout.
class Headless {
public:
    Headless(const fs::path& program, const std::vector<std::string>& env) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> envs = env;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);  // first value of a name wins
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Headless() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st;
            ::waitpid(m_pid, &st, 0);
        }
        ::close(m_in);
        ::close(m_out);
    }
    void send(const std::string& line) {
        const std::string s = line + "\n";
        ASSERT_EQ(::write(m_in, s.data(), s.size()), ssize_t(s.size()));
    }
    // The next line that starts with `prefix`; empty when the launcher ended or time ran out.
    std::string wait_line(const std::string& prefix, std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (auto nl = m_buf.find('\n'); nl != std::string::npos; nl = m_buf.find('\n')) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
            char b[4096];
            const ssize_t n = ::read(m_out, b, sizeof b);
            if (n <= 0) return {};
            m_buf.append(b, std::size_t(n));
        }
    }
    // The exit status once the launcher has ended by itself; nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buf;
};

struct EndToEnd {
    explicit EndToEnd(std::vector<std::string> sim_args) {
        sim_args.insert(sim_args.end(), {"--port", "0", "--dir", (box / "sim").string()});
        auto started = SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator", sim_args);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) sim = std::move(started).value();
    }
    std::unique_ptr<Headless> launch() {
        const std::string dev_key =
            base64(slurp(fs::path(TOLVANE_TEST_SOURCE_DIR) / "../tools/simulator/dev-updater-key/minisign.pub"));
        return std::make_unique<Headless>(
            fs::path(TOLVANE_BUILD_DIR) / "tolvane-headless",
            std::vector<std::string>{"TOLVANE_DEV_API_ORIGIN=" + sim->origin(), "TOLVANE_DEV_CA_FILE=" + sim->ca_file(),
                                     "TOLVANE_DEV_UPDATER_PUBLIC_KEY=" + dev_key,
                                     "XDG_DATA_HOME=" + (box / "data").string(),
                                     "XDG_CONFIG_HOME=" + (box / "config").string(),
                                     "XDG_RUNTIME_DIR=" + (box / "runtime").string()});
    }
    Sandbox box;
    std::unique_ptr<SimulatorProcess> sim;
};

// A new user's first screen: the simulator offers the running version itself by default,
// so the start-up check finds nothing to do and says no error; a release folder that is
// empty still fails the check.
TEST(UpdateEndToEnd, StartUpCheckAgainstTheSimulator) {
    struct Case {
        const char* what;
        bool empty_folder;
        const char* answer;
    } cases[] = {
        {"by default", false, R"({"id":1,"ok":false})"},
        {"an empty release folder", true, R"({"id":1,"error":"ตรวจอัปเดต Launcher ไม่สำเร็จ"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox releases;
        EndToEnd e(c.empty_folder ? std::vector<std::string>{"--releases", releases.root().string()}
                                  : std::vector<std::string>{});
        ASSERT_TRUE(e.sim);
        auto launcher = e.launch();
        launcher->send(R"({"id":1,"cmd":"check_update"})");
        EXPECT_EQ(launcher->wait_line(R"({"id":1,)"), c.answer);
    }
}

// The whole road of a failed update: the real installer fails to start the new version,
// goes back to the previous one and leaves its note; the launcher then says why at its
// start-up check and hands over again only when the player asks.
TEST(UpdateEndToEnd, FailedInstallIsToldByThePreviousLauncher) {
    EndToEnd e({"--demo-release", "0.1.13"});
    ASSERT_TRUE(e.sim);
    const fs::path notes = e.box / "notes.txt";
    HandOver h;
    h.env = {"XDG_DATA_HOME=" + (e.box / "data").string()};
    ASSERT_EQ(h.run(make_installer(e.box.root(), "0.1.12", "old", notes)), 0);
    EXPECT_EQ(h.run(make_installer(e.box.root(), "0.1.13", "new", notes, "exit 1")), 1);

    auto launcher = e.launch();
    launcher->send(R"({"id":1,"cmd":"check_update"})");
    EXPECT_EQ(launcher->wait_line(R"({"id":1,)"),
              R"({"id":1,"error":"อัปเดต Launcher เป็นรุ่น 0.1.13 ไม่สำเร็จ: รุ่นใหม่เปิดไม่ขึ้น (exit status 1) )"
              R"(จึงยังใช้รุ่นเดิมอยู่ กด \"ตรวจอัปเดต\" เพื่อลองอีกครั้ง"})");
    const fs::path marker = fs::path(e.sim->value("release_folder")) / "installed.txt";
    EXPECT_FALSE(fs::exists(marker));
    launcher->send(R"({"id":2,"cmd":"check_update","args":{"asked":true}})");
    EXPECT_EQ(launcher->wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
}

TEST(UpdateEndToEnd, SignedDemoReleaseIsInstalledAndTheLauncherExits) {
    EndToEnd e({"--demo-release", "0.1.13"});
    ASSERT_TRUE(e.sim);
    const fs::path marker = fs::path(e.sim->value("release_folder")) / "installed.txt";
    auto launcher = e.launch();
    launcher->send(R"({"id":1,"cmd":"check_update"})");
    EXPECT_EQ(launcher->wait_exit(), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    EXPECT_EQ(slurp(marker), "demo release 0.1.13 installed with: --passive\n");
}

// What scripts/make-release.sh publishes (signed and listed by scripts/sign-release.sh) is
// what the previous version's updater takes.
TEST(UpdateEndToEnd, ReleaseWrittenByTheReleaseScriptIsInstalled) {
    Sandbox box;
    const fs::path marker = box / "installed.txt";
    const fs::path stand_in = box / "stand-in.run";
    std::ofstream(stand_in) << "#!/bin/sh\necho \"release installed with: $*\" > '" << marker.string() << ".tmp'\n"
                            << "mv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
    // The release names its server, and the server routes the installers it finds when it
    // starts: the files are laid out first, the server picks its port, then the release is
    // signed for its origin.
    const fs::path source = fs::path(TOLVANE_TEST_SOURCE_DIR) / "..";
    const auto publish = [&](const std::string& origin) {
        const std::string sign = "bash '" + (source / "scripts/sign-release.sh").string() + "' --key '" +
                                 (source / "tools/simulator/dev-updater-key/minisign.key").string() + "' --server " +
                                 origin + " --version 0.1.13 --out '" + (box / "release").string() + "' --linux '" +
                                 stand_in.string() + "' >/dev/null";
        return std::system(sign.c_str());
    };
    ASSERT_EQ(publish("https://127.0.0.1:1"), 0);
    auto sim = SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator",
                                       {"--port", "0", "--dir", (box / "sim").string(), "--releases",
                                        (box / "release").string()});
    ASSERT_TRUE(sim) << sim.error();
    const std::string origin = (*sim)->origin();
    ASSERT_EQ(publish(origin), 0);
    Headless launcher(fs::path(TOLVANE_BUILD_DIR) / "tolvane-headless",
                      {"TOLVANE_DEV_API_ORIGIN=" + origin, "TOLVANE_DEV_CA_FILE=" + (*sim)->ca_file(),
                       "XDG_DATA_HOME=" + (box / "data").string(), "XDG_CONFIG_HOME=" + (box / "config").string(),
                       "XDG_RUNTIME_DIR=" + (box / "runtime").string()});
    launcher.send(R"({"id":1,"cmd":"check_update"})");
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.wait_line(R"({"id":1,)", 1s);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    EXPECT_EQ(slurp(marker), "release installed with: --passive\n");
}

}  // namespace
}  // namespace tolvane::test
