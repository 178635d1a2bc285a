// A minimal function driver, for the framework's USB tests only: it loads on
// a plugged device model's port PDO through the PnP manager, gives its
// device a framework device extension over the port PDO, and at removal
// waits until the extension's in-flight count is 0 before it deletes the
// device (what the framework's own removal does). Tests then call the
// framework's request and descriptor routines on that device, so every URB
// goes through the simulated USB stack.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/usb/config_tree.h"
#include "framework/device/device_extension.h"
#include "framework/gate/io_count.h"
#include "framework/services/pool_tags.h"
#include "framework/usb/usb_request.h"
#include "kernel/pnp_manager.h"
#include "testkit/machine_test.h"
#include "usb/descriptor_builder.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace fwusb {

// What the next AddDevice gives its extension.
struct DeviceSettings {
    ULONG systemVersion = 6;
    BOOLEAN fakeMissingInterfaces = FALSE;
    ULONG minimumIntPipeInterval = 0;
    ULONG allowRemoteWakeup = 0;
    LONGLONG urbTimeout = 0;
};

struct DriverState {
    DeviceSettings settings;
    VORNUSB_DRIVER_CONTEXT context{};
    PDEVICE_OBJECT fdo = nullptr;
    std::vector<std::string> events;  // "REMOVE", and what tests add
};
extern DriverState g;

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

constexpr ULONG kIrpTag = 0x20707249u;  // "Irp "

// One completion of a request callback.
struct CallbackRecord {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    BOOLEAN fromIrpCompletion = FALSE;
    USBD_STATUS urbStatus = 0;
    uint64_t atMs = 0;
    KIRQL irql = PASSIVE_LEVEL;
    bool onWorker = false;
};

VORNUSB_REQUEST_CALLBACK RecordCallback;  // context: a CallbackRecord

class UsbFunctionTest : public sim::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs `model` and waits until the test driver's device exists.
    void Plug(std::shared_ptr<sim::usb::DeviceModel> model);
    void Unplug();
    // A device with a CDC ACM-like configuration answering every standard
    // request; tests script the rest.
    std::shared_ptr<sim::usb::ScriptedDevice> PlugScripted();
    // The in-flight count is 0 and no request or IRP is left in pool.
    void ExpectQuiet();
    size_t ControlRequests(const sim::usb::ControlMatch &match) const;

    sim::usb::UsbHost *usb = nullptr;
    std::shared_ptr<sim::usb::DeviceModel> model;
    sim::usb::UsbPort *port = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    VORNUSB_DEVICE_EXTENSION *ext = nullptr;
};

// The standard device descriptor of the test devices (VID 1234, PID 5678).
sim::usb::Bytes TestDeviceDescriptor(uint8_t configurations = 1);
// A CDC ACM function: interrupt IN 0x81, bulk IN 0x82 and OUT 0x02.
sim::usb::Bytes AcmConfiguration();

}  // namespace fwusb
