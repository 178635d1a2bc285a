// A whole machine's life: boot the root hub, plug one CDC ACM model (no
// function driver), run until idle, end the run with its checks.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_support.h"
#include "usb/cdc_acm_model.h"
#include "usb/hub.h"

namespace {

void BM_BootToIdleWithModem(benchmark::State &state) {
    for (auto _ : state) {
        sim::Machine machine;
        auto &usb = machine.Get<sim::usb::UsbHost>();
        if (usb.Plug(std::make_shared<sim::usb::CdcAcmModel>()) == nullptr) {
            state.SkipWithError("plug failed");
            break;
        }
        machine.RunUntilIdle();
        bench::FinishClean(machine, state);
    }
    state.SetItemsProcessed(state.iterations());  // machines
}
BENCHMARK(BM_BootToIdleWithModem)->UseRealTime();

}  // namespace
