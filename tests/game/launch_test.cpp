/*
 * Tests the launch path in four stages. validate_launch_link must accept only a link that carries
 * one well-formed ticket for the configured game host and port. probe_game_server must get the
 * expected mod slug and port from a loopback HTTP server within its time limit.
 * windows_command_line must quote the program and the link so that split_command_line gives both
 * back. LaunchWorld then registers a fake launcher for the link scheme and drives launch_arcanemp,
 * checking its arguments, folder and job, the refusal of a second start, and the message for each
 * failing job step.
 */
#include <gtest/gtest.h>

#include "base/command_line.h"

#include "fixtures/plain_http_server.h"
#include "game/game_fixture.h"
#include "game/game_process.h"
#include "game/launch.h"
#include "platform/os_error.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

// A 43-character base64url ticket. The Good row expects it back unchanged, and other rows shorten
// or lengthen it by one character to test the length check.
const std::string k_ticket = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-";  // 43, base64url
// Expected error texts: k_bad for any malformed link, k_elsewhere when the link names a host or
// port other than the settings'.
const std::string k_bad = "ลิงก์เข้าเกมไม่ถูกต้อง";
const std::string k_elsewhere = "ลิงก์เข้าเกมต้องใช้ 10.1.2.3:27016";

// The host and port that every link row is checked against.
Settings game_settings() {
    Settings s;
    s.game_host = "10.1.2.3";
    s.game_port = 27016;
    return s;
}

struct LinkCase {
    const char* name;
    std::string link;
    std::string error;  // empty: accepted
};

class LaunchLink : public ::testing::TestWithParam<LinkCase> {};

// An accepted link must come back as the canonical href, with the scheme lower-cased and an
// escaped letter decoded, and launch_link_authority must give host:port.
TEST_P(LaunchLink, AcceptsOnlyATicketForTheGameServer) {
    const auto& c = GetParam();
    auto r = validate_launch_link(c.link, game_settings());
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->href(), "arcanemp://10.1.2.3:27016?ticket=" + k_ticket);
        EXPECT_EQ(launch_link_authority(*r), "10.1.2.3:27016");
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

const std::string k_base = "arcanemp://10.1.2.3:27016";
// Rows reject tickets of 42 or 44 characters, characters outside base64url, extra or repeated
// query pairs, a path, a fragment, user info, other schemes and opaque forms. Only host and port
// mismatches get k_elsewhere, including a host name that merely begins with the right address.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchLink,
    ::testing::Values(
        LinkCase{"Good", k_base + "?ticket=" + k_ticket, ""},
        LinkCase{"UpperCaseSchemeIsTheSameScheme", "ARCANEMP://10.1.2.3:27016?ticket=" + k_ticket, ""},
        // A percent-escaped letter decodes to the same ticket; only the rebuilt text goes on.
        LinkCase{"EscapedLetterIsRebuilt", k_base + "?ticket=%41" + k_ticket.substr(1), ""},
        LinkCase{"Ticket42", k_base + "?ticket=" + k_ticket.substr(1), k_bad},
        LinkCase{"Ticket44", k_base + "?ticket=" + k_ticket + "A", k_bad},
        LinkCase{"TicketWithPlus", k_base + "?ticket=" + k_ticket.substr(1) + "+", k_bad},
        LinkCase{"TicketWithSlash", k_base + "?ticket=" + k_ticket.substr(1) + "/", k_bad},
        LinkCase{"TicketWithEscapedQuote", k_base + "?ticket=" + k_ticket.substr(1) + "%22", k_bad},
        LinkCase{"SecondPair", k_base + "?ticket=" + k_ticket + "&x=1", k_bad},
        LinkCase{"TicketTwice", k_base + "?ticket=" + k_ticket + "&ticket=" + k_ticket, k_bad},
        LinkCase{"OtherName", k_base + "?token=" + k_ticket, k_bad},
        LinkCase{"NoQuery", k_base, k_bad},
        LinkCase{"TrailingSlash", k_base + "/?ticket=" + k_ticket, k_bad},
        LinkCase{"Fragment", k_base + "?ticket=" + k_ticket + "#x", k_bad},
        LinkCase{"EmptyFragment", k_base + "?ticket=" + k_ticket + "#", k_bad},
        LinkCase{"UserName", "arcanemp://me@10.1.2.3:27016?ticket=" + k_ticket, k_bad},
        LinkCase{"Password", "arcanemp://:pw@10.1.2.3:27016?ticket=" + k_ticket, k_bad},
        LinkCase{"OtherScheme", "https://10.1.2.3:27016?ticket=" + k_ticket, k_bad},
        LinkCase{"NotAUrl", "not a link", k_bad},
        LinkCase{"OpaquePath", "arcanemp:10.1.2.3?ticket=" + k_ticket, k_bad},
        LinkCase{"OtherHost", "arcanemp://10.1.2.4:27016?ticket=" + k_ticket, k_elsewhere},
        LinkCase{"OtherPort", "arcanemp://10.1.2.3:27015?ticket=" + k_ticket, k_elsewhere},
        LinkCase{"NoPort", "arcanemp://10.1.2.3?ticket=" + k_ticket, k_elsewhere},
        LinkCase{"HostNamedLikeTheAddress", "arcanemp://10.1.2.3.evil:27016?ticket=" + k_ticket, k_elsewhere}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the game-server check, against a real loopback server ----

struct ProbeCase {
    const char* name;
    // Configures how the server answers before the probe runs; ok says whether the probe must
    // succeed.
    std::function<void(PlainHttpServer&)> set_up;
    bool ok;
};

class GameServerProbe : public ::testing::TestWithParam<ProbeCase> {};

// The probe is pointed at the server's real port, and the failure text must include that host and
// port.
TEST_P(GameServerProbe, WantsTheModAndThePortWithinTwoSeconds) {
    PlainHttpServer server;
    GetParam().set_up(server);
    Settings s;
    s.game_host = "127.0.0.1";
    s.game_port = server.port();
    const std::string body_port = std::to_string(server.port());
    const auto started = std::chrono::steady_clock::now();
    auto r = probe_game_server(s);
    const auto took = std::chrono::steady_clock::now() - started;
    if (GetParam().ok) {
        EXPECT_TRUE(r) << r.error();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "เชื่อมต่อเซิร์ฟเวอร์เกม 127.0.0.1:" + body_port + " ไม่ได้");
    }
    // Generous upper bound: a probe that ignored its limit would hang for the test's life.
    EXPECT_LT(took, 6s);
}

std::string game_info(const std::string& slug, const std::string& port) {
    // port is inserted as raw text, so game_info("hogwarts-mp", "27015") gives
    // {"mod_slug":"hogwarts-mp","port":27015}, with the port as a number.
    return R"({"mod_slug":")" + slug + R"(","port":)" + port + "}";
}

// The port the server should name is only known once it runs: "{port}" stands for it.
std::function<void(PlainHttpServer&)> answers(std::string body, int status = 200) {
    // The body is copied on each call so that the replacement leaves the captured text intact;
    // only the first {port} is replaced, 6 being its length.
    return [body, status](PlainHttpServer& s) {
        std::string b = body;
        if (auto at = b.find("{port}"); at != std::string::npos) b.replace(at, 6, std::to_string(s.port()));
        s.json(b, status);
    };
}

// The probe must fail on a wrong slug or port, a port sent as a string, a missing slug, a body
// that is not JSON or not an object, a 500 status, a redirect, silence, an endless body, and a
// body padded past 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Table, GameServerProbe,
    ::testing::Values(
        ProbeCase{"Good", answers(game_info("hogwarts-mp", "{port}")), true},
        ProbeCase{"ExtraMembersAreAllowed", answers(R"({"name":"x","mod_slug":"hogwarts-mp","port":{port}})"), true},
        ProbeCase{"WrongSlug", answers(game_info("other-mp", "{port}")), false},
        ProbeCase{"WrongPort", answers(game_info("hogwarts-mp", "27015")), false},
        ProbeCase{"PortAsText", answers(R"({"mod_slug":"hogwarts-mp","port":"{port}"})"), false},
        ProbeCase{"NoSlug", answers(R"({"port":{port}})"), false},
        ProbeCase{"NotJson", answers("<html>"), false},
        ProbeCase{"NotAnObject", answers("[1]"), false},
        ProbeCase{"ServerError", answers(game_info("hogwarts-mp", "{port}"), 500), false},
        ProbeCase{"Redirect",
                  [](PlainHttpServer& s) {
                      s.answer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
                  },
                  false},
        ProbeCase{"Silent", [](PlainHttpServer& s) { s.silent(); }, false},
        ProbeCase{"EndlessBody", [](PlainHttpServer& s) { s.trickle(std::string(4096, ' ')); }, false},
        ProbeCase{"HugeBody", answers(game_info("hogwarts-mp", "{port}") + std::string(1 << 20, ' ')), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GameServerProbeClosed, NothingListening) {
    std::uint16_t port;
    { PlainHttpServer gone; port = gone.port(); }
    Settings s;
    s.game_host = "127.0.0.1";
    s.game_port = port;
    EXPECT_EQ(probe_game_server(s).error(), "เชื่อมต่อเซิร์ฟเวอร์เกม 127.0.0.1:" + std::to_string(port) + " ไม่ได้");
}

// ---- the command line handed to ArcaneMP ----

TEST(WindowsCommandLine, SplitsBackIntoExactlyProgramAndLink) {
    // The second case holds quotes, a backslash before a quote and a trailing backslash, all of
    // which must survive the round trip through quoting and splitting.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Program Files\\ArcaneMP\\ArcaneMPLauncher.exe", "arcanemp://10.1.2.3:27016?ticket=" + k_ticket},
        {"C:\\A B\\ArcaneMPLauncher.exe", "with \"quote\" and \\\" and trailing \\"},
    };
    for (const auto& [program, arg] : cases) {
        auto line = windows_command_line(program, arg);
        ASSERT_TRUE(line);
        EXPECT_EQ(split_command_line(*line), (std::vector<std::string>{program, arg})) << *line;
    }
    // Plain values are only wrapped in double quotes and joined by one space.
    EXPECT_EQ(*windows_command_line("C:\\x\\ArcaneMPLauncher.exe", "arcanemp://h:1?ticket=t"),
              "\"C:\\x\\ArcaneMPLauncher.exe\" \"arcanemp://h:1?ticket=t\"");
    // A quote inside the program path is refused, since the splitting rules read the program name
    // verbatim and cannot unescape it.
    EXPECT_FALSE(windows_command_line("C:\\a\"b\\ArcaneMPLauncher.exe", "x"));
}

// ---- starting ArcaneMP ----

struct LaunchWorld {
    // GameCore supplies the sandbox, registry and core; exe sits in a folder whose name has a
    // space, so quoting is exercised.
    GameCore f;
    fs::path exe = f.sandbox / "Arcane MP" / "ArcaneMPLauncher.exe";
    fs::path report = f.sandbox / "report.txt";
    // Dereferenced without a check, so it relies on the core's settings accepting this loopback
    // link.
    Url link = *validate_launch_link("arcanemp://127.0.0.1:27016?ticket=" + k_ticket, f.core->settings);

    void register_exe() {
        // Stores the scheme command under the current-user hive as the quoted exe followed by a
        // quoted %1.
        set_string(*f.registry, platform::Hive::current_user, k_scheme_key_user, "", "\"" + exe.string() + "\" \"%1\"");
    }
    auto launch() { return launch_arcanemp(f.core->platform, link); }
};

TEST(LaunchArcaneMp, StartsInItsFolderWithOnlyTheLinkInsideTheJob) {
    LaunchWorld w;
    install_fake(w.exe, {"--report", w.report.string(), "--sleep", "60000"});
    w.register_exe();
    auto job = w.launch();
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(w.report); }));
    EXPECT_EQ(report_values(w.report, "arg"), (std::vector<std::string>{w.exe.string(), w.link.href()}));
    EXPECT_EQ(report_values(w.report, "cwd"), (std::vector<std::string>{fs::canonical(w.exe.parent_path()).string()}));
    const pid_t pid = pid_t((*job)->process_id());
    // Exactly one process, the started fake, is in the job at this point.
    EXPECT_EQ((*job)->active_process_count().value(), 1u);

    // A second start while this one runs is refused before anything is started.
    auto again = w.launch();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "ArcaneMP หรือ Hogwarts Legacy เปิดอยู่แล้ว");

    job->reset();  // kill-on-close
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

TEST(LaunchArcaneMp, FailuresNameTheStepAndLeaveNothingRunning) {
    {
        // With nothing registered, the launch fails before anything is started.
        LaunchWorld w;  // nothing registered
        EXPECT_EQ(w.launch().error(), "ติดตั้ง ArcaneMP Launcher ทางการก่อนเข้าเกม");
    }
    {
        LaunchWorld w;  // registered, but not a program
        // A registered file that is not executable fails at process creation with EACCES, and
        // scan_game_processes must then find nothing running.
        w.f.sandbox.write("Arcane MP/ArcaneMPLauncher.exe", "MZ not really");
        w.register_exe();
        auto r = w.launch();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "เปิด ArcaneMP Launcher ไม่สำเร็จ" + platform::os_error_suffix(EACCES));
        EXPECT_TRUE(scan_game_processes(w.f.core->platform)->empty());
    }
}

// A job seam that fails at a chosen step, as the Windows calls can.
class FailingJobs final : public platform::JobFactory {
public:
    // Every start fails at the step given to the constructor, with EPERM, so each step's message
    // can be checked without the real calls.
    explicit FailingJobs(platform::JobStartStep step) : m_step(step) {}
    platform::JobStart start(const fs::path&, const std::string&, const fs::path&) override {
        return platform::JobStart(m_step, EPERM);
    }

private:
    platform::JobStartStep m_step;
};

TEST(LaunchArcaneMp, EachJobStepHasItsOwnText) {
    const std::vector<std::pair<platform::JobStartStep, std::string>> steps = {
        {platform::JobStartStep::create_job, "สร้าง Windows Job Object ไม่สำเร็จ"},
        {platform::JobStartStep::set_limit, "ตั้งค่าปิดเกมพร้อม Launcher ไม่สำเร็จ"},
        {platform::JobStartStep::create_process, "เปิด ArcaneMP Launcher ไม่สำเร็จ"},
        {platform::JobStartStep::assign_and_resume, "ผูกโปรเซส ArcaneMP กับ Launcher ไม่สำเร็จ"},
    };
    for (const auto& [step, text] : steps) {
        // A fresh world for each step. The fake is installed and registered, so only the replaced
        // job factory makes the launch fail.
        LaunchWorld w;
        install_fake(w.exe);
        w.register_exe();
        w.f.core->platform.jobs = std::make_shared<FailingJobs>(step);
        EXPECT_EQ(w.launch().error(), text + platform::os_error_suffix(EPERM));
    }
}

}  // namespace
