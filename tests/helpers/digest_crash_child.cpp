// Runs a sync's check of the digest-cache test world (load the cache, scan through it,
// save it) and stops dead after one chosen file operation, so the test can kill it there.
//   digest_crash_child <world root> <stop after operation N; 0 = run to the end>
// Prints "stopped <N> <operation> <path>" and waits to be killed, or "ops <count>".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "mods/digest_fixture.h"
#include "platform/files.h"

using namespace tolvane;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: digest_crash_child <world root> <stop after>\n");
        return 2;
    }
    const long stop_after = std::strtol(argv[2], nullptr, 10);
    static std::atomic<long> count{0};
    platform::files::set_after_operation_hook([stop_after](platform::files::Op op, const std::filesystem::path& p) {
        const long n = ++count;
        if (n != stop_after) return;
        std::printf("stopped %ld %s %s\n", n, platform::files::op_name(op), p.c_str());
        std::fflush(stdout);
        for (;;) pause();  // the test kills us here
    });

    test::DigestWorld world(argv[1]);
    auto cache = mods::DigestCache::load(world.layout.local_data, world.layout.mods, true, test::clock_ahead_ns);
    cache.check_manifest(world.files);
    auto scan = mods::scan_mods_folder(world.layout.mods, world.files, world.files, {}, &cache);
    if (!scan) {
        std::printf("error %s\n", scan.error().c_str());
        return 1;
    }
    cache.save();
    std::printf("ops %ld\n", count.load());
    return 0;
}
