// Hand-over of the processor between two contexts: the test context and an
// application thread pass two synchronization events back and forth, so
// every round trip is two blocking waits and two switches.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "km/km.h"

namespace {

void BM_EventPingPong(benchmark::State &state) {
    sim::Machine machine;
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    bool stop = false;
    machine.StartThread("pong", [&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop) return;
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    machine.RunUntilIdle();  // the thread is waiting for the first ping
    for (auto _ : state) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop = true;
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    bench::FinishClean(machine, state);
    state.SetItemsProcessed(state.iterations());  // round trips
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace
