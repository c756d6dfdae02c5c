/*
 * Starts the simulator as a child program on loopback and walks one launcher session against it
 * over HTTPS, trusting the CA file the simulator writes into its own directory. The steps run in a
 * fixed order: fetch the population, open a device key from file-backed registry and key storage,
 * call "start" for a session token, and check that signed queue actions are refused until an
 * "activatesdk" with an authorization succeeds. It then checks status, enroll, the mod manifest
 * and logout. Finally it tries a second device key against the same account and checks that the
 * simulator stops with exit code 0.
 */
#include <gtest/gtest.h>

#include "base/settings.h"
#include "fixtures/sandbox.h"
#include "fixtures/simulator_process.h"
#include "net/http_client.h"
#include "platform/key_storage.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "server/api_client.h"
#include "server/device_key.h"

using namespace tolvane;

// The simulator as the dev launcher meets it: a separate program on loopback, its own CA,
// the player count and the sign-in exchanges with proofs it checks itself.
TEST(Simulator, ServesPlayerCountAndSignInExchangesThenStopsCleanly) {
    test::Sandbox sb;
    // No port is fixed here; everything below reads the address back through s.origin().
    auto sim = test::SimulatorProcess::start(std::string(TOLVANE_BUILD_DIR) + "/tools/simulator/tolvane-simulator",
                                             {"--port", "0", "--dir", (sb / "sim").string(), "--population", "9/50"});
    ASSERT_TRUE(sim) << sim.error();
    auto& s = **sim;
    // The simulator writes its CA under the directory given with --dir.
    EXPECT_EQ(s.ca_file(), (sb / "sim/ca.pem").string());

    HttpClientOptions o;
    // The simulator's own CA is added to the client so that its loopback certificate can be
    // checked.
    o.extra_ca_file = s.ca_file();
    auto http = HttpClient::create(o);
    ASSERT_TRUE(http) << http.error();
    auto population = fetch_population(**http, s.origin());
    ASSERT_TRUE(population) << population.error();
    // The "9/50" passed at start comes back as online 9 and capacity 50.
    EXPECT_EQ(dump_json(population->to_json()), R"({"online":9,"capacity":50})");

    Settings settings;
    settings.proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
    platform::Platform p;
    p.registry = platform::make_file_registry(sb / "registry");
    // The key storage lives under "data"; the second key below uses "other", so the two keys
    // differ.
    p.keys = platform::make_host_key_storage(sb / "data");
    auto key = open_device_key(p, settings);
    ASSERT_TRUE(key) << key.error();
    auto origin = parse_api_origin(s.origin());
    ASSERT_TRUE(origin);
    const Json start_body{{"publicKey", *export_public_key(*key)}, {"discordId", "123456789012345678"},
                          {"steamId", "76561197960265729"}};
    auto started = call_launcher_api(**http, *origin, "start", start_body);
    ASSERT_TRUE(started) << started.error().message;
    // Every signed action below uses this token together with the same device key.
    const std::string token = started.value()["session"].get<std::string>();
    // Nothing of the queue before the activation succeeded.
    for (const char* action : {"status", "enroll", "leave"}) {
        auto early = signed_action(**http, *origin, token, *key, action);
        EXPECT_FALSE(early) << action;
    }
    // With no authorization (std::nullopt), the activation must be refused. The next line checks
    // that this refusal did not unlock the queue.
    auto refused = signed_action(**http, *origin, token, *key, "activatesdk", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(signed_action(**http, *origin, token, *key, "enroll")) << "after a failed activation";
    // With an authorization present, the activation succeeds and reports "ready".
    auto activated = signed_action(**http, *origin, token, *key, "activatesdk", DiscordAuthorization{"c", "v", "r"});
    ASSERT_TRUE(activated) << activated.error().message;
    EXPECT_EQ(activated.value()["state"], "ready");
    auto status = signed_action(**http, *origin, token, *key, "status");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(dump_json(status.value()), R"({"state":"idle","connected":false})");
    auto enrolled = signed_action(**http, *origin, token, *key, "enroll");
    ASSERT_TRUE(enrolled) << enrolled.error().message;
    // This is the only session in the queue, so enrolling gives position 1.
    EXPECT_EQ(dump_json(enrolled.value()), R"({"state":"waiting","position":1,"connected":false})");

    // The mod area is served beside the launcher API.
    HttpRequest manifest;
    // This is a plain unsigned GET on the same origin as the launcher API.
    manifest.url = s.origin() + "/api/mods/v2";
    auto got = (*http)->send(manifest);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.response().status, 200);
    auto m = parse_json(got.response().body);
    ASSERT_TRUE(m && (*m)["files"].is_array() && !(*m)["files"].empty());
    EXPECT_TRUE(signed_action(**http, *origin, token, *key, "logout"));

    // The bound account now refuses another machine's key.
    platform::Platform other = p;
    other.keys = platform::make_host_key_storage(sb / "other");
    auto other_key = open_device_key(other, settings);
    ASSERT_TRUE(other_key);
    Json other_body = start_body;
    other_body["publicKey"] = *export_public_key(*other_key);
    auto conflict = call_launcher_api(**http, *origin, "start", other_body);
    ASSERT_FALSE(conflict);
    // The refusal must be one that ends the session, not just an error on this call.
    EXPECT_TRUE(conflict.error().ends_session);

    EXPECT_EQ(s.stop(), 0);
}
