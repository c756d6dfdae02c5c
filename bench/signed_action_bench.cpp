// Signed actions over loopback against the simulator (a separate process), through the one
// shared HTTP client: each action is a challenge and a prove. Reports actions per second
// and how many new connections (TLS handshakes) the actions cost, per 100 actions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/settings.h"
#include "fixtures/simulator_process.h"
#include "net/http_client.h"
#include "platform/key_storage.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "server/api_client.h"
#include "server/device_key.h"

using namespace tolvane;

namespace {

// mkdtemp replaces the XXXXXX in place, so tmpl ends up naming the new folder; the run aborts if
// no folder can be made.
std::filesystem::path temp_folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

struct Signed {
    // Setup runs in this order: simulator, client trusting its CA, origin, key storage, device
    // key, then a started session and an activation. Any failure throws before a benchmark loop
    // starts.
    Signed() : folder(temp_folder()) {
        // The origin is read back from the running simulator below rather than built from this
        // port argument.
        auto s = test::SimulatorProcess::start(TOLVANE_SIMULATOR, {"--port", "0", "--dir", (folder / "sim").string()});
        if (!s) throw std::runtime_error(s.error());
        sim = std::move(s).value();
        HttpClientOptions o;
        o.extra_ca_file = sim->ca_file();
        http = HttpClient::create(o).value();
        origin = *parse_api_origin(sim->origin());
        settings.proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
        platform.registry = platform::make_file_registry(folder / "registry");
        platform.keys = platform::make_host_key_storage(folder / "data");
        key = std::make_unique<DeviceKey>(open_device_key(platform, settings).value());
        const Json body{{"publicKey", *export_public_key(*key)}, {"discordId", "123456789012345678"},
                        {"steamId", "76561197960265729"}};
        token = call_launcher_api(*http, origin, "start", body).value()["session"].get<std::string>();
        // Only an activated session is measured, so a failed activation stops setup instead of
        // skewing the heartbeat timings.
        if (!signed_action(*http, origin, token, *key, "activatesdk", DiscordAuthorization{"c", "v", "r"}))
            throw std::runtime_error("activation failed");
    }
    // The simulator is stopped before its folder is deleted. The error_code overload keeps a
    // failed delete from throwing out of the destructor.
    ~Signed() {
        sim.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder;
    std::unique_ptr<test::SimulatorProcess> sim;
    std::shared_ptr<HttpClient> http;
    Url origin;
    Settings settings;
    platform::Platform platform;
    std::unique_ptr<DeviceKey> key;
    std::string token;
};

}  // namespace

static void BM_SignedActionOverLoopback(benchmark::State& state) {
    // Setup is not timed because it sits before the loop, so the session's first connection and
    // handshakes are not counted as action cost.
    Signed s;
    // Counting from after setup means only connections the heartbeats open are counted; for
    // example, one new connection over 500 actions reports 0.2 per 100.
    const auto before = s.http->connections_opened();
    std::int64_t failures = 0;
    for (auto _ : state) {
        auto r = signed_action(*s.http, s.origin, s.token, *s.key, "heartbeat");
        // A failed action is counted rather than stopping the run, so the rate can include
        // failures, and the failures counter shows how many.
        if (!r) ++failures;
    }
    const double handshakes = double(s.http->connections_opened() - before);
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the iteration count by the measured time, which makes it actions per second.
    state.counters["actions_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["handshakes_per_100_actions"] = handshakes * 100.0 / double(state.iterations());
    state.counters["failures"] = double(failures);
}
BENCHMARK(BM_SignedActionOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_SignProofOnly(benchmark::State& state) {
    Signed s;
    for (auto _ : state) {
        // Signing alone, with no network, gives the share of each action spent on the signature.
        auto sig = sign_proof(*s.key, s.origin, s.token, "heartbeat", s.token);
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_SignProofOnly)->Unit(benchmark::kMicrosecond);
