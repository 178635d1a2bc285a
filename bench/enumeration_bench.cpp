// Enumeration of a composite device by tx47bus as its interface count grows:
// from the plug to an idle machine, with a child device per interface. The
// same iteration also enumerates the 4-interface device, so the marginal
// cost of an interface (us_iface) and the ratio to the small device come
// from the same run; linear growth keeps us_iface flat from 16 to 64.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_support.h"
#include "ratios.h"
#include "kernel/pnp_manager.h"
#include "tx47bus/tx47bus_descriptor.h"
#include "usb/descriptor_builder.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace {


constexpr uint16_t kVendor = 0x1234, kProduct = 0x47C4;

// `interfaces` vendor-specific interfaces without endpoints: each its own function.
std::shared_ptr<sim::usb::ScriptedDevice> Composite(int interfaces) {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(sim::usb::DeviceDescriptorBuilder().Ids(kVendor, kProduct).Build());
    sim::usb::ConfigurationBuilder b;
    for (int i = 0; i < interfaces; ++i) b.Interface(uint8_t(i), 0, 0xFF, 0, 0);
    device->AddConfiguration(b.Build());
    return device;
}

// Seconds from the plug until the machine is idle; `children` the bus's child devices.
double Enumerate(benchmark::State &state, int interfaces, size_t *children) {
    sim::Machine machine;
    sim::InstallEntry entry;
    entry.ids = {u"USB\\VID_1234&PID_47C4"};
    entry.service = "tx47bus";
    entry.entry = TX47BUS_DriverEntry;
    entry.description = "Composite device";
    machine.Get<sim::PnpManager>().Install(entry);
    auto device = Composite(interfaces);
    auto &usb = machine.Get<sim::usb::UsbHost>();
    const double start = bench::ThreadSeconds();
    sim::usb::UsbPort *port = usb.Plug(device);
    machine.RunUntilIdle();
    const double seconds = bench::ThreadSeconds() - start;
    *children = port && port->Node() ? port->Node()->children.size() : 0;
    if (port) usb.Unplug(port);
    machine.RunUntilIdle();
    bench::FinishClean(machine, state);
    return seconds;
}

void BM_CompositeEnumeration(benchmark::State &state) {
    const int interfaces = int(state.range(0));
    double total = 0, small = 0;
    size_t children = 0, smallChildren = 0;
    for (auto _ : state) {
        const double t = Enumerate(state, interfaces, &children);
        state.SetIterationTime(t);
        total += t;
        state.PauseTiming();
        small += Enumerate(state, 4, &smallChildren);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    if (n == 0) return;
    state.counters["children"] = double(children);
    state.counters["x_4ifc"] = total / small;
    if (interfaces > 4) state.counters["us_iface"] = (total - small) / n * 1e6 / double(interfaces - 4);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeEnumeration)->ArgName("interfaces")->Arg(4)->Arg(16)->Arg(64)->UseManualTime();

}  // namespace
