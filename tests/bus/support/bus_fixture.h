// tx47bus on the simulated machine: the real driver installed for a device
// model plugged into the simulated USB stack, with driver-key values written
// before its AddDevice runs, and an optional lower filter that records the
// device-control and internal requests that reach it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "kernel/pnp_manager.h"
#include "testkit/machine_test.h"
#include "usb/device_model.h"
#include "tests/bus/support/grouping_bench.h"
#include "usb/hub.h"

namespace bustest {

constexpr ULONG kStringTag = 0x70675851;    // "QXgp"
constexpr ULONG kEventLogTag = 0x4C505851;  // "QXPL"
constexpr ULONG kIrpTag = 0x20707249;       // "Irp "

// One request the recording filter saw.
struct Seen {
    UCHAR major = 0;
    ULONG code = 0;
    PVOID argument1 = nullptr;  // internal requests: the URB
    PVOID systemBuffer = nullptr;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
};

// A driver-key value the test driver writes before the framework's AddDevice.
struct PresetValue {
    std::string path;  // relative to the driver key: "Scenarios\\Scenario_1\\EnableCR6293"
    uint32_t type = REG_DWORD;
    std::vector<uint8_t> data;
};

class BusTest : public sim::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void PresetDword(const std::string &path, uint32_t value);
    void PresetBinary(const std::string &path, std::vector<uint8_t> bytes);
    // UTF-16 text with its terminator; REG_MULTI_SZ text carries its own NULs.
    void PresetString(const std::string &path, const std::string &text, uint32_t type = REG_SZ);
    void PresetRaw(PresetValue value);
    // Runs at the start of AddDevice, before the framework's.
    void BeforeAdd(std::function<void(PDEVICE_OBJECT pdo)> hook);
    // Installs tx47bus (with the recording filter below it when asked) for
    // the model's IDs, plugs the model and runs until idle.
    void Plug(std::shared_ptr<sim::usb::DeviceModel> model, bool withFilter = false);
    void Unplug();

    bool Started() const;
    NTSTATUS Problem() const;
    PDEVICE_OBJECT Fdo() const;  // the bus device, or null
    VORNBUS_BUS_CONTEXT *Context() const { return VORNBUS_ContextOf(Fdo()); }
    std::string DriverKey() const;
    size_t LiveBlocks() const;  // framework and bus pool blocks, of every tag the driver uses
    const std::vector<Seen> &SeenBelow() const;

    sim::usb::UsbHost *usb = nullptr;
    sim::PnpManager *pnp = nullptr;
    sim::usb::UsbPort *port = nullptr;
};

// The next IRP_MN_REMOVE_DEVICE that reaches the recording filter is
// completed there and goes no further; the filter stays.
void HoldNextRemoveAtFilter();

// The top-level function of interface `number`, or null.
VORNBUS_FUNCTION *FunctionOfInterface(VORNBUS_BUS_CONTEXT *context, ULONG number);

std::string Narrow(const std::u16string &s);

}  // namespace bustest
