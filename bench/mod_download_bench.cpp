// A 1 GiB mod download from the loopback HTTPS test server, hashed while it streams and
// flushed, against `curl -o` of the same URL in the same run. Reported counter:
// ratio = our throughput / curl's throughput (target >= 1.0), both sides keeping their file.
// Run it on an otherwise idle machine: server, client and curl share the cores.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "community_server/https_server.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_shell.h"
#include "mods/mod_fixture.h"
#include "mods/sync.h"
#include "net/http_client.h"

using namespace tolvane;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t k_block = 1 << 20;
constexpr std::size_t k_blocks = 1024;  // 1 GiB

double seconds_of(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DownloadModFile(benchmark::State& state) {
    std::string block(k_block, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    Sha256 h;
    for (std::size_t i = 0; i < k_blocks; ++i) h.update(block);
    mods::ModFile file;
    file.name = "Big.pak";
    file.size = k_block * k_blocks;
    file.sha256 = to_hex(h.finish());

    auto started = test::HttpsServer::start();
    if (!started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    auto& server = **started;
    const std::string path = "/api/mods/files/" + file.sha256 + "/" + file.name;
    server.route("GET", path, [&block](const test::ReceivedRequest&) {
        auto sent = std::make_shared<std::size_t>(0);
        test::ServerResponse r;
        r.next_chunk = [&block, sent]() -> std::optional<std::string> {
            if (*sent == k_blocks) return std::nullopt;
            ++*sent;
            return block;
        };
        return r;
    });
    HttpClientOptions o;
    o.extra_ca_file = server.ca_file();
    auto client = HttpClient::create(o);
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }

    test::Sandbox box;
    test::GameLayout game(box.root());
    test::TestShell shell;
    const std::string curl = "curl -s -f --cacert '" + server.ca_file() + "' -o '" + (box / "curl.out").string() +
                             "' '" + server.url(path) + "'";
    // The download flushes its file to disk before it counts as done; curl does not, so
    // curl followed by a flush of its file is reported as well.
    const std::string flush = "sync '" + (box / "curl.out").string() + "'";
    double ours = 0, theirs = 0, theirs_flushed = 0;
    mods::RunId run = 1;
    for (auto _ : state) {
        // The downloaded file outlives the timed part: deleting 1 GiB is not download work,
        // and curl's file is deleted outside its timing too.
        std::optional<Result<mods::DownloadedFile>> kept;
        ours += seconds_of([&] {
            mods::DownloadProgress progress;
            progress.shell = &shell;
            progress.total = file.size;
            kept.emplace(mods::download_mod_file(file, game.mods, server.url(""), **client, run++, progress));
            if (!*kept) state.SkipWithError(kept->error().c_str());
        });
        state.PauseTiming();
        kept.reset();
        shell.take_events();
        double t = seconds_of([&] {
            if (std::system(curl.c_str()) != 0) state.SkipWithError("curl failed");
        });
        theirs += t;
        theirs_flushed += t + seconds_of([&] { (void)std::system(flush.c_str()); });
        stdfs::remove(box / "curl.out");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
    state.counters["ratio_to_curl"] = theirs / ours;
    state.counters["ratio_to_curl_and_flush"] = theirs_flushed / ours;
    state.counters["ours_MiB_per_s"] = state.iterations() * 1024.0 / ours;
    state.counters["curl_MiB_per_s"] = state.iterations() * 1024.0 / theirs;
}
BENCHMARK(BM_DownloadModFile)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
