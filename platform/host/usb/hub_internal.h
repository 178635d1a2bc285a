// What the hub's files share: the device extension of the hub driver's
// devices and the record of one device attached to a port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/wdm_helpers.h"
#include "usb/hub.h"
#include "usb/urb_executor.h"

namespace sim::usb {

// What the hub learnt when it enumerated the device: the PDO answers from it.
struct DeviceIdentity {
    bool descriptorFailed = false;  // the device descriptor could not be read
    uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
    uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;
    int interfaces = 0;
    int configurations = 0;
    bool composite = false;
    bool remoteWake = false;
    std::u16string serial;   // empty: none, or not usable as an instance ID
    std::u16string product;
};
// Bus reset, SET_ADDRESS and the descriptor reads of enumeration, on the wire.
DeviceIdentity EnumerateDevice(UsbHost &host, DeviceModel &model, int address);
std::vector<std::u16string> HardwareIds(const DeviceIdentity &id);
std::vector<std::u16string> CompatibleIds(const DeviceIdentity &id);

// One attachment of a device model to a port, from the connect to the end
// of the run (kept after its PDO is deleted, so late events find it).
struct PortDevice {
    UsbHost *host = nullptr;
    UsbPort *port = nullptr;
    int number = 0;
    std::shared_ptr<DeviceModel> model;
    PDEVICE_OBJECT pdo = nullptr;
    void *deviceHandle = nullptr;  // what the stack puts in Hdr.UsbdDeviceHandle
    DeviceIdentity identity;

    bool connected = true;          // on the bus
    bool enabled = true;            // the port is enabled (after reset)
    bool reported = false;          // the hub reported the PDO in its relations
    bool surpriseRemoved = false;   // the PDO was told of the unplug
    bool removed = false;           // the PDO received REMOVE
    bool deleted = false;           // the PDO was deleted
    bool cycling = false;           // a cycle-port reconnects it
    DEVICE_POWER_STATE power = PowerDeviceD0;

    std::unique_ptr<UrbExecutor> executor;

    // Selective suspend: the held idle request and its callback.
    PIRP idleIrp = nullptr;
    USB_IDLE_CALLBACK_INFO idleInfo = {};
    CodeOwner idleOwner;  // whose callback it is
    bool idleCallbackDone = false;
    uint64_t idleSerial = 0;
    int idleCallbacks = 0;
    // The held wait-wake request.
    PIRP waitWake = nullptr;
};

constexpr ULONG kHubTag = 0x48627355;  // "UsbH"
constexpr ULONG kHubMagic = 0x42554853;

struct HubExtension {
    ULONG magic;
    bool isFdo;
    PDEVICE_OBJECT lower;  // FDO: the root bus PDO below it
    PortDevice *device;    // port PDOs
};

inline HubExtension *HubExt(PDEVICE_OBJECT device) {
    auto *e = device ? static_cast<HubExtension *>(device->DeviceExtension) : nullptr;
    return e && e->magic == kHubMagic ? e : nullptr;
}

inline PortDevice *PortOf(PDEVICE_OBJECT device) {
    HubExtension *e = HubExt(device);
    return e && !e->isFdo ? e->device : nullptr;
}

using sim::wdm::CompleteIrp;

// port_pdo.cpp
PDEVICE_OBJECT CreatePortPdo(PDRIVER_OBJECT hubDriver, PortDevice &device);
NTSTATUS PortPnp(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS PortPower(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS PortInternalControl(PDEVICE_OBJECT pdo, PIRP irp);
// The device went away or the PDO was removed: what the PDO holds is ended.
void PortEndHeldRequests(PortDevice &device, bool removing);

// idle.cpp
NTSTATUS IdleSubmit(PortDevice &device, PIRP irp);
void IdleDevicePower(PortDevice &device, DEVICE_POWER_STATE state);
void IdleEnd(PortDevice &device, NTSTATUS status);
NTSTATUS WaitWakeSubmit(PortDevice &device, PIRP irp);
bool WaitWakeSignal(PortDevice &device);
void WaitWakeEnd(PortDevice &device, NTSTATUS status);


}  // namespace sim::usb
