// A synchronous application write and read of 4 KB through the minimal
// benchmark driver, completed in the dispatch routine or from a work item.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_driver.h"
#include "bench_support.h"
#include "testkit/app.h"

namespace {

void BM_SyncWriteRead(benchmark::State &state) {
    const auto completion = static_cast<bench::Completion>(state.range(0));
    sim::Machine machine;
    {
        if (bench::LoadBenchDriver(completion) == nullptr) {
            state.SkipWithError("the benchmark driver did not load");
            return;
        }
        sim::test::App app(machine);
        sim::test::App::Handle h = sim::test::App::kInvalidHandle;
        if (app.Open(bench::kBenchDevicePath, &h) != STATUS_SUCCESS) {
            state.SkipWithError("open failed");
            return;
        }
        std::vector<unsigned char> buffer(4096, 0x5A);
        for (auto _ : state) {
            sim::IoResult w = app.Write(h, buffer.data(), ULONG(buffer.size()));
            sim::IoResult r = app.Read(h, buffer.data(), ULONG(buffer.size()));
            if (w.status != STATUS_SUCCESS || r.status != STATUS_SUCCESS || r.information != buffer.size()) {
                state.SkipWithError("a request failed");
                break;
            }
        }
        app.Close(h);
    }
    bench::FinishClean(machine, state);
    state.SetItemsProcessed(state.iterations());  // write+read pairs
    state.SetBytesProcessed(state.iterations() * 2 * 4096);
}
BENCHMARK(BM_SyncWriteRead)
    ->ArgName("worker")
    ->Arg(int(bench::Completion::Inline))
    ->Arg(int(bench::Completion::Worker))
    ->UseRealTime();

}  // namespace
