// Runs the install transaction over the crash-test world and stops dead after one chosen
// file operation, so the test can kill it there with SIGKILL.
//   install_crash_child <world root> <stop after operation N; 0 = run to the end>
// Prints "stopped <N> <operation> <path>" and waits to be killed, or, when it was not
// stopped, "ops <count>" and then "ok <backed up>" or "error <text>".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mods/install.h"
#include "platform/files.h"
#include "mods/mod_fixture.h"

using namespace tolvane;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: install_crash_child <world root> <stop after>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const long stop_after = std::strtol(argv[2], nullptr, 10);
    static std::atomic<long> count{0};

    platform::files::set_after_operation_hook([stop_after](platform::files::Op op, const std::filesystem::path& p) {
        long n = ++count;
        if (n != stop_after) return;
        std::printf("stopped %ld %s %s\n", n, platform::files::op_name(op), p.c_str());
        std::fflush(stdout);
        for (;;) pause();  // the test kills us here
    });

    test::CrashWorld world(root);
    auto outcome = mods::install_mods(world.inputs());
    std::printf("ops %ld\n", count.load());
    if (outcome)
        std::printf("ok %llu\n", static_cast<unsigned long long>(outcome->backed_up_count));
    else
        std::printf("error %s\n", outcome.error().c_str());
    return 0;
}
