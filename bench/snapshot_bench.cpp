// The page asks for a snapshot every second; it must stay far below a frame's budget.
#include <benchmark/benchmark.h>

#include "fixtures/core_fixture.h"

using namespace tolvane;

static void BM_SnapshotThroughDispatcher(benchmark::State& state) {
    test::CoreFixture f;
    {
        auto g = f.core->state.lock();
        g->discord = AccountInfo{"123456789012345678", "ผู้เล่นทดสอบ"};
        g->steam = AccountInfo{"76561197960265729", "player"};
        g->modBackup = "ย้ายไฟล์ม็อดเดิมไปไว้ที่ /home/player/.local/share/backup";
    }
    for (auto _ : state) {
        std::string out;
        f.dispatcher->invoke("snapshot", Json::object(), [&](CommandResult r) { out = dump_json(r.value()); });
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SnapshotThroughDispatcher);
