// Verifying a full mods folder (8 files, 2 GiB, page cache warm) against
// `openssl dgst -sha256` over the same files in the same run. Reported counter:
// ratio = our time / openssl's time (target <= 1.0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fixtures/sandbox.h"
#include "mods/mod_fixture.h"
#include "mods/scan.h"

using namespace tolvane;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t k_files = 8;
constexpr std::size_t k_file_size = 256ull << 20;  // 8 x 256 MiB = 2 GiB

// Every file is written from the same 1 MiB blocks that feed its Sha256, so the listed digest
// matches the disk without reading the files back.
struct Folder {
    Folder() : layout(box.root()) {
        stdfs::create_directories(layout.mods);
        // One generator seeded 42 runs on across all eight files, so each file gets different
        // bytes, but every run of the program builds the same folder.
        std::mt19937_64 rng(42);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < k_files; ++i) {
            const std::string name = "Mod" + std::to_string(i) + ".pak";
            std::ofstream out(layout.mods / name, std::ios::binary);
            Sha256 h;
            for (std::size_t mb = 0; mb < k_file_size / block.size(); ++mb) {
                // Each 1 MiB block takes 131072 draws of 8 bytes, and each file takes 256 blocks.
                for (std::size_t k = 0; k < block.size(); k += 8) {
                    auto v = rng();
                    std::memcpy(&block[k], &v, 8);
                }
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                h.update(block);
            }
            mods::ModFile f;
            f.name = name;
            f.size = k_file_size;
            f.sha256 = to_hex(h.finish());
            files.push_back(f);
        }
    }
    // The box must stay declared before layout: members are built in declaration order, so
    // box.root() is ready when the constructor builds layout from it.
    test::Sandbox box;
    test::GameLayout layout;
    std::vector<mods::ModFile> files;
};

// The folder is a function-local static, so its 2 GiB is written once on the first call and kept
// for every iteration.
Folder& folder() {
    static Folder f;
    return f;
}

double seconds_of(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VerifyModsFolder(benchmark::State& state) {
    auto& f = folder();
    std::string openssl = "openssl dgst -sha256";
    for (const auto& m : f.files) openssl += " '" + (f.layout.mods / m.name).string() + "'";
    openssl += " > /dev/null";
    // Warm the page cache.
    if (std::system(openssl.c_str()) != 0) state.SkipWithError("openssl failed");
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours += seconds_of([&] {
            auto scan = mods::scan_mods_folder(f.layout.mods, f.files, f.files, {});
            if (!scan || scan->verified.size() != k_files) state.SkipWithError("scan did not verify every file");
        });
        // Timing is paused, so the benchmark's own time covers only the scan, and openssl's time
        // is summed apart.
        state.PauseTiming();
        theirs += seconds_of([&] { (void)std::system(openssl.c_str()); });
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_files * k_file_size));
    // For example, 4.8 s for our scans against 6.0 s for openssl's over three iterations gives
    // 0.8, which is within the target.
    state.counters["ratio_to_openssl"] = ours / theirs;
    // The 2.0 is the folder's 2 GiB per iteration: three iterations in 3.0 s give 2 GiB/s.
    state.counters["ours_GiB_per_s"] = state.iterations() * 2.0 / ours;
    state.counters["openssl_GiB_per_s"] = state.iterations() * 2.0 / theirs;
}
BENCHMARK(BM_VerifyModsFolder)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
