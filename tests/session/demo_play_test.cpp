#include <gtest/gtest.h>

#include <cstdlib>

#include "accounts/account_test_support.h"
#include "base/json.h"
#include "fixtures/scoped_env.h"
#include "fixtures/simulator_process.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

struct HeadlessLauncher {
    ChildProcess& shell;
    int next_id = 1;

    Json request(const std::string& cmd, const std::string& args = "{}", std::chrono::seconds limit = 60s) {
        const int id = next_id++;
        shell.send_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
        return parse_json(shell.wait_for(R"({"id":)" + std::to_string(id) + ",", limit)).value_or(Json());
    }
    // Polls the snapshot until `pred` holds; returns the last good one.
    template <class Pred>
    Json until(Pred pred, std::chrono::seconds limit = 30s) {
        Json last;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            Json s = request("snapshot");
            if (s.contains("ok")) {  // "busy" while the tick holds the lock
                last = s["ok"];
                if (pred(last)) return last;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "gave up; last snapshot " << dump_json(last);
        return last;
    }
};

// The whole road of a granted slot as a player meets it: the simulator with its demo
// accounts, demo game and stand-in game server; the headless launcher signing in over real
// HTTPS, syncing the mods, queueing, getting the slot, starting the stand-in ArcaneMP
// launcher in a job, which presents its ticket; and the end of the game giving the slot
// back. Every signed action is checked by the simulator itself.
TEST(DemoPlay, GrantedSlotToGameEndThroughTheHeadlessLauncher) {
    Sandbox sb;
    ScopedEnv env;
    env.use_private_user_folders(sb.root());

    const auto launcher = copy_program(std::filesystem::path(TOLVANE_BUILD_DIR) / "tolvane-headless", sb / "launcher",
                                       "tolvane-headless");
    auto sim = SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator",
                                       {"--port", "0", "--dir", (sb / "sim").string(), "--demo-accounts",
                                        (sb / "launcher").string(), "--ready-after", "1500", "--session-seconds", "10"});
    ASSERT_TRUE(sim) << sim.error();
    ASSERT_FALSE((*sim)->value("game_port").empty());
    env.set("TOLVANE_DEV_API_ORIGIN", (*sim)->origin());
    env.set("TOLVANE_DEV_CA_FILE", (*sim)->ca_file());
    env.set("TOLVANE_DEV_GAME_PORT", (*sim)->value("game_port"));
    const std::string address = "127.0.0.1:" + (*sim)->value("game_port");

    ChildProcess child(launcher, {});
    HeadlessLauncher l{child};
    l.until([](const Json& s) { return s["discord"].is_object() && s["steam"].is_object(); });
    const Json found = l.request("find_game_folder");
    ASSERT_EQ(dump_json(found["ok"]), "true") << dump_json(found);
    const Json signed_in = l.request("sign_in");
    ASSERT_TRUE(signed_in.contains("ok")) << dump_json(signed_in);
    const Json enrolled = l.request("queue", R"({"action":"enroll"})", 120s);
    ASSERT_TRUE(enrolled.contains("ok")) << dump_json(enrolled);

    Json s = l.until([](const Json& s) { return s["state"] == "waiting"; });
    EXPECT_GE(s["position"].get<int>(), 1);
    s = l.until([](const Json& s) { return s["state"] == "connecting" || s["state"] == "connected"; });
    EXPECT_EQ(s["gameAddress"], address);
    EXPECT_EQ(s["error"], nullptr);
    s = l.until([](const Json& s) { return s["state"] == "connected"; });
    EXPECT_TRUE(s["canKill"].get<bool>());

    // The stand-in ends its session after 10 s: the slot is given back ("idle" comes only
    // once the simulator has had the "leave") and the window returns.
    s = l.until([](const Json& s) { return s["state"] == "idle"; });
    EXPECT_FALSE(s["canKill"].get<bool>());
    EXPECT_EQ(s["launchError"], nullptr);
    EXPECT_EQ(s["error"], nullptr);
    std::vector<std::string> window;
    for (const auto& line : child.drain())
        if (line.rfind(R"({"window")", 0) == 0) window.push_back(line);
    EXPECT_EQ(window, (std::vector<std::string>{R"({"window":"hide"})", R"({"window":"show"})"}));
}

}  // namespace
