#include <gtest/gtest.h>

#include <cstdlib>

#include "account_test_support.h"
#include "base/json.h"
#include "fixtures/scoped_env.h"
#include "fixtures/simulator_process.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

Json request(ChildProcess& shell, int id, const std::string& cmd) {
    shell.send_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"("})");
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    auto line = shell.wait_for(prefix, 60s);
    return parse_json(line).value_or(Json());
}

// The demo as a player meets it: the simulator with its demo accounts, and the headless
// launcher (copied so the fake SDK can sit beside it) signing in over real HTTPS, the real
// IPC socket and the registry stand-in, all inside the sandbox.
TEST(DemoSignIn, HeadlessLauncherSignsInAgainstTheSimulator) {
    Sandbox sb;
    ScopedEnv env;
    env.use_private_user_folders(sb.root());

    const auto launcher = copy_program(std::filesystem::path(TOLVANE_BUILD_DIR) / "tolvane-headless", sb / "launcher",
                                       "tolvane-headless");
    auto sim = SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator",
                                       {"--port", "0", "--dir", (sb / "sim").string(), "--demo-accounts",
                                        (sb / "launcher").string()});
    ASSERT_TRUE(sim) << sim.error();
    EXPECT_EQ((*sim)->value("discord_socket"), (sb / "runtime" / "discord-ipc-0").string());
    EXPECT_TRUE(std::filesystem::exists(sb / "launcher" / k_discord_sdk_file));

    env.set("TOLVANE_DEV_API_ORIGIN", (*sim)->origin());
    env.set("TOLVANE_DEV_CA_FILE", (*sim)->ca_file());
    ChildProcess shell(launcher, {});

    // The background check finds both accounts within a few ticks.
    Json snap;
    for (int i = 0; i < 100; ++i) {
        snap = request(shell, 1000 + i, "snapshot");
        const Json& ok = snap.contains("ok") ? snap["ok"] : Json();
        if (ok.is_object() && ok["discord"].is_object() && ok["steam"].is_object()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(snap.contains("ok") && snap["ok"]["steam"].is_object()) << dump_json(snap);

    const Json signed_in = request(shell, 1, "sign_in");
    EXPECT_EQ(dump_json(signed_in), R"({"id":1,"ok":null})");

    Json after;
    for (int i = 0; i < 50; ++i) {
        after = request(shell, 2000 + i, "snapshot");
        if (after.contains("ok")) break;  // "busy" while the tick holds the lock
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(after.contains("ok")) << dump_json(after);
    EXPECT_EQ(after["ok"]["state"], "idle");
    EXPECT_EQ(dump_json(after["ok"]["discord"]), R"({"id":"123456789012345678","name":"ผู้เล่นทดสอบ"})");
    EXPECT_EQ(dump_json(after["ok"]["steam"]), R"({"id":"76561197960265729","name":"Demo Steam"})");
    EXPECT_EQ(after["ok"]["error"], nullptr);
}

}  // namespace

namespace {

// A request line longer than any request of ours is refused without being held whole,
// and the shell goes on answering the next line.
TEST(HeadlessShell, OverlongRequestLineIsRefusedAndTheNextLineAnswered) {
    Sandbox sb;
    ScopedEnv env;
    env.use_private_user_folders(sb.root());
    ChildProcess shell(std::filesystem::path(TOLVANE_BUILD_DIR) / "tolvane-headless", {});
    shell.send_line(std::string(3 << 20, '['));
    EXPECT_EQ(shell.wait_for(R"({"id":null,)", 30s), R"({"id":null,"error":"คำขอไม่ถูกต้อง: บรรทัดคำขอยาวเกินไป"})");
    shell.send_line(R"({"id":7,"cmd":"nope"})");
    EXPECT_EQ(shell.wait_for(R"({"id":7,)", 30s), R"({"id":7,"error":"ไม่รู้จักคำสั่ง \"nope\""})");
}

}  // namespace
