// A bus device on a bare simulated machine, for building function lists
// from descriptor images without the PnP manager: below it sits a fake USB
// stack that serves the images' descriptors, so the framework's tree builder
// makes the configuration nodes the grouping reads. Used by the grouping
// tests and the grouping fuzz target.
#pragma once

#include <cstdint>
#include <vector>

#include "bus/bus.h"
#include "sim/machine.h"

namespace bustest {

constexpr ULONG kGeneralTag = 0x7A675851;  // "QXgz"

class GroupingBench {
public:
    explicit GroupingBench(sim::Machine &machine, ULONG systemVersion = 12);
    ~GroupingBench();
    GroupingBench(const GroupingBench &) = delete;
    GroupingBench &operator=(const GroupingBench &) = delete;

    // Builds the tree from a device descriptor and configurations; the first
    // configuration node, or null with *status.
    VORNUSB_CONFIGURATION_NODE *BuildTree(std::vector<uint8_t> device, std::vector<std::vector<uint8_t>> configurations,
                                          NTSTATUS *status);
    VORNBUS_BUS_CONTEXT *Context() { return &context_; }
    PDEVICE_OBJECT Device() const { return device_; }
    VORNUSB_DEVICE_EXTENSION *Extension() const { return VORNUSB_ExtensionOf(device_); }

private:
    sim::Machine &machine_;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    VORNUSB_DRIVER_CONTEXT driverContext_{};
    VORNBUS_BUS_CONTEXT context_{};
};

// A device descriptor with the given number of configurations.
std::vector<uint8_t> BenchDeviceDescriptor(uint8_t deviceClass = 0xEF, uint8_t configurations = 1);

// The top-level functions of a list, in ring order.
std::vector<VORNBUS_FUNCTION *> TopLevel(VORNBUS_FUNCTION *root);
// The members of a record, in ring order.
std::vector<VORNBUS_FUNCTION *> Members(VORNBUS_FUNCTION *record);

}  // namespace bustest
