// A sync's check of a mods folder of 8 files, 2 GiB, with the digest cache: the first
// check (no cache, every file read) against the second of the unchanged folder, and a
// check after one 256 MiB file changed against hashing that one file alone. The page
// cache is dropped before each timed run when the machine allows it (root, writable
// /proc/sys/vm/drop_caches); the counter `cold` says whether it did.
// Targets: second <= 0.1 s and <= 5 % of the first; one changed file in about the time
// of hashing it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "fixtures/sandbox.h"
#include "mods/digest_cache.h"
#include "mods/mod_fixture.h"
#include "mods/scan.h"

using namespace tolvane;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t k_files = 8;
constexpr std::size_t k_file_size = 256ull << 20;  // 8 x 256 MiB = 2 GiB

// Random bytes, so nothing below can shortcut the reads.
std::string write_random_file(const stdfs::path& p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string block(1 << 20, '\0');
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    Sha256 h;
    for (std::size_t mb = 0; mb < k_file_size / block.size(); ++mb) {
        for (std::size_t k = 0; k < block.size(); k += 8) {
            auto v = rng();
            std::memcpy(&block[k], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        h.update(block);
    }
    return to_hex(h.finish());
}

bool drop_page_cache() {
    ::sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    if (!f) return false;
    f << "3\n";
    f.flush();
    return static_cast<bool>(f);
}

double seconds_of(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DigestCacheCheck(benchmark::State& state) {
    test::Sandbox box;
    test::GameLayout layout(box.root());
    stdfs::create_directories(layout.mods);
    std::vector<mods::ModFile> files;
    for (std::size_t i = 0; i < k_files; ++i) {
        mods::ModFile f;
        f.name = "Mod" + std::to_string(i) + ".pak";
        f.size = k_file_size;
        f.sha256 = write_random_file(layout.mods / f.name, 42 + i);
        files.push_back(f);
    }
    // The cache answers only for files whose times lie two seconds before the hash.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    bool cold = true;
    // What the sync does around its first scan: load, doubt check, scan, save.
    auto check = [&](bool consult, std::size_t& answered) {
        auto cache = mods::DigestCache::load(layout.local_data, layout.mods, consult);
        cache.check_manifest(files);
        auto scan = mods::scan_mods_folder(layout.mods, files, files, {}, &cache);
        if (!scan || scan->verified.size() != k_files) state.SkipWithError("the check did not verify every file");
        cache.save();
        answered = cache.answered();
    };
    double first = 0, second = 0, one_changed = 0, one_file = 0;
    std::size_t answered_second = 0, answered_changed = 0, unused = 0;
    for (auto _ : state) {
        stdfs::remove(layout.local_data / mods::k_digest_cache_file);
        cold = drop_page_cache() && cold;
        first += seconds_of([&] { check(true, unused); });
        cold = drop_page_cache() && cold;
        second += seconds_of([&] { check(true, answered_second); });

        state.PauseTiming();
        files[3].sha256 = write_random_file(layout.mods / files[3].name, 1000 + state.iterations());
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        cold = drop_page_cache() && cold;
        state.ResumeTiming();
        one_changed += seconds_of([&] { check(true, answered_changed); });
        state.PauseTiming();
        // The reference: the changed file alone, hashed after the same drop. The check
        // above made its entry, so this reads the file again from the disk.
        cold = drop_page_cache() && cold;
        one_file += seconds_of([&] { (void)mods::sha256_file_hex(layout.mods / files[3].name); });
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cold"] = cold ? 1 : 0;
    state.counters["first_s"] = first / n;
    state.counters["second_s"] = second / n;
    state.counters["second_to_first"] = second / first;
    state.counters["one_changed_s"] = one_changed / n;
    state.counters["one_file_hash_s"] = one_file / n;
    state.counters["one_changed_to_one_file"] = one_changed / one_file;
    state.counters["answered_second"] = static_cast<double>(answered_second);
    state.counters["answered_changed"] = static_cast<double>(answered_changed);
}
BENCHMARK(BM_DigestCacheCheck)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
