// The power code on a device model of the simulated USB stack: the
// WAIT_WAKE armed at start is held by the port, survives a sleep in the
// device's wake state and completes when the device signals remote wake
// through the hub; shutdown cancels it, stops the device and leaves every
// later USB request failing with STATUS_DEVICE_BUSY.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/binding/interface_binding.h"
#include "framework/gate/io_count.h"
#include "framework/pnp/pnp_dispatch.h"
#include "framework/power/power.h"
#include "framework/usb/usb_request.h"
#include "framework/power/wait_wake.h"
#include "kernel/power_manager.h"
#include "sim/registry.h"
#include "tests/framework/support/test_driver.h"
#include "usb/descriptor_builder.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace fwtest {
namespace {

// Drives the framework's power and wait-wake code against a scripted USB device on a simulated
// machine. SetUp points the shared driver descriptor at the real power dispatch routine and a
// recording callback, and Plug then attaches the device and waits until it is started with its
// WAIT_WAKE pending. From there each test reads the same request from several sides: the port, the
// device extension's counts, the power manager's completion list and the recorded calls. Work
// advances only as the simulated scheduler runs, so calls made on simulated threads need a run
// before their results are checked.
void RecordSetDevicePower(PDEVICE_OBJECT, DEVICE_POWER_STATE d) {
    // DEVICE_POWER_STATE starts with an unspecified value of 0, so D0 is 1; PowerDeviceD2 is 3 and
    // is recorded as "D2".
    state.calls.push_back("SetDevicePower D" + std::to_string(int(d) - 1));
}

// A vendor function whose configuration offers remote wakeup.
std::shared_ptr<sim::usb::ScriptedDevice> WakeableDevice() {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(sim::usb::DeviceDescriptorBuilder().Ids(0x1234, 0x5678).Build());
    sim::usb::ConfigurationBuilder b;
    // 0xA0 is the always-set bit 0x80 plus the remote wakeup bit 0x20. Class 0xFF is what
    // AcceptVendor looks for, so changing it here would stop the interface from matching.
    b.Attributes(0xA0).Interface(0, 0, 0xFF, 0, 0);
    b.Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64).Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64);
    device->AddConfiguration(b.Build());
    return device;
}

NTSTATUS AcceptVendor(VORNUSB_DEVICE_EXTENSION *, const VORNUSB_INTERFACE_MATCH_ENTRY *, VORNUSB_ALTERNATE_NODE *a) {
    return a->InterfaceDescriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

const VORNUSB_INTERFACE_MATCH_ENTRY kTable[] = {
    {&VORNUSB_GenericInterfaceClass, nullptr, AcceptVendor, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

class UsbPowerTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        Reset();
        state.descriptor.DispatchPower = VORNUSB_DispatchPower;
        state.descriptor.SetDevicePower = RecordSetDevicePower;
        // The framework's own configuration step, which decides remote wakeup.
        state.descriptor.ConfigureDevice = nullptr;
        state.descriptor.InterfaceMatchTable = kTable;
        usb = &machine().Get<sim::usb::UsbHost>();
        pnp = &machine().Get<sim::PnpManager>();
        pm = &machine().Get<sim::PowerManager>();
    }
    void TearDown() override {
        // The port is null when a test never got as far as plugging. Running until idle lets the
        // removal finish while the machine still exists.
        if (port && port->Connected()) {
            usb->Unplug(port);
            machine().RunUntilIdle();
        }
        MachineTest::TearDown();
    }
    void Plug() {
        fwtest::InstallForUsbTestDevice(*pnp, "Power test function");
        // The registry value goes in before the device is added, so it is already there when
        // configuration decides on remote wakeup. The check of RemoteWakeEnabled below relies on
        // it.
        state.behaviour.beforeAdd = [this](PDEVICE_OBJECT pdo) {
            machine().Get<sim::Registry>().SetDword(pnp->DriverKey(pnp->NodeOf(pdo)), "AllowRemoteWakeup", 1);
        };
        port = usb->Plug(WakeableDevice());
        machine().RunUntilIdle();
        ASSERT_NE(state.driver, nullptr);
        fdo = state.driver->DeviceObject;
        ext = VORNUSB_ExtensionOf(fdo);
        ASSERT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
        ASSERT_EQ(ext->RemoteWakeEnabled, 1u);
        // Start-up leaves its own entries; dropping them lets the tests compare whole lists and
        // take the first completion as their own.
        state.calls.clear();
        pm->completed.clear();
    }
    // A GET_DESCRIPTOR of the device descriptor through the framework's
    // synchronous USB request.
    NTSTATUS GetDeviceDescriptor() {
        // STATUS_PENDING doubles as "not finished": the run below stops once the thread stores
        // another status, and a request that never ends within the limit is returned as
        // STATUS_PENDING.
        NTSTATUS status = STATUS_PENDING;
        machine().StartThread("usb", [&] {
            URB urb{};
            USB_DEVICE_DESCRIPTOR descriptor{};
            UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, NULL, sizeof descriptor, NULL);
            status = VORNUSB_CallUSBD(fdo, &urb);
        });
        machine().RunUntil([&] { return status != STATUS_PENDING; }, 1000);
        return status;
    }

    sim::usb::UsbHost *usb = nullptr;
    sim::PnpManager *pnp = nullptr;
    sim::PowerManager *pm = nullptr;
    sim::usb::UsbPort *port = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    VORNUSB_DEVICE_EXTENSION *ext = nullptr;
};

TEST_F(UsbPowerTest, RemoteWakeFromTheHubCompletesTheWaitWakeAndBringsTheDeviceBack) {
    Plug();
    // Armed by the start; the pending request holds its counts.
    EXPECT_TRUE(port->WaitWakeHeld());
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 1);
    EXPECT_EQ(ext->PowerIrpCount, 1);

    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    // The port's wake state for S3, since the device may wake the system.
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD2);
    EXPECT_EQ(port->PowerState(), PowerDeviceD2);
    EXPECT_TRUE(port->WaitWakeHeld());
    EXPECT_TRUE(port->Model()->RemoteWakeEnabled()) << "the hub armed the device as it suspended the port";
    // Removes what the sleep completed, so the list below holds only what the wake caused.
    pm->completed.clear();

    ASSERT_TRUE(usb->RemoteWake(port));
    machine().RunUntilIdle();
    // The order matters: the WAIT_WAKE ends first and the return to D0 follows, while the system
    // itself is still asleep, since Wake is called only later.
    EXPECT_EQ(pm->completed, (std::vector<std::string>{"WAIT_WAKE 0x00000000", "D0 SET 0x00000000"}));
    EXPECT_EQ(ext->WakeSignalled, 1);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(port->PowerState(), PowerDeviceD0);
    // This list was not cleared after the sleep, so it shows both transitions, one call each.
    EXPECT_EQ(state.calls, (std::vector<std::string>{"SetDevicePower D2", "SetDevicePower D0"}));
    EXPECT_FALSE(port->WaitWakeHeld());

    pm->Wake();
    machine().RunUntilIdle();
    // Zero rather than one, because the WAIT_WAKE was used up and returning to S0 does not arm
    // another.
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
    EXPECT_EQ(ext->PowerIrpCount, 0);
    // The next sleep arms it again.
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_TRUE(port->WaitWakeHeld());
    pm->Wake();
    EXPECT_EQ(GetDeviceDescriptor(), STATUS_SUCCESS);
}

TEST_F(UsbPowerTest, ShutdownCancelsTheWaitWakeStopsTheDeviceAndUsbRequestsAreBusy) {
    Plug();
    // Shows that the same request works before the shutdown, so the later failure comes from the
    // shutdown.
    EXPECT_EQ(GetDeviceDescriptor(), STATUS_SUCCESS);
    ASSERT_TRUE(port->WaitWakeHeld());
    ASSERT_EQ(pm->Sleep(PowerSystemShutdown, PowerActionShutdown), STATUS_SUCCESS);
    EXPECT_FALSE(port->WaitWakeHeld());
    // 0xC0000120 is STATUS_CANCELLED. Being first in the list shows that the cancel completes
    // ahead of the shutdown's own power requests.
    EXPECT_EQ(pm->completed.front(), "WAIT_WAKE 0xC0000120");
    EXPECT_TRUE(ext->Gone);
    EXPECT_TRUE(ext->NotStarted);
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3) << "the port's entry for S5";
    // Taken after the shutdown, so that any traffic of the shutdown itself is not counted against
    // the refused request.
    const size_t before = usb->Trace().size();
    EXPECT_EQ(GetDeviceDescriptor(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(usb->Trace().size(), before) << "nothing reached the bus";
    // The refused request must also give back any count it took.
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
    EXPECT_EQ(ext->PowerIrpCount, 0);
}

TEST_F(UsbPowerTest, CancelledWaitWakeLeavesThePortAndCountsClean) {
    Plug();
    ASSERT_TRUE(port->WaitWakeHeld());
    machine().StartThread("cancel", [this] { VORNUSB_CancelWaitWake(ext); });
    machine().RunUntilIdle();
    EXPECT_FALSE(port->WaitWakeHeld());
    // Comparing the whole list also catches a second completion of the same request.
    EXPECT_EQ(pm->completed, (std::vector<std::string>{"WAIT_WAKE 0xC0000120"}));
    EXPECT_EQ(ext->WaitWakeIrp, nullptr);
    EXPECT_EQ(ext->WaitWakeRequested, 0);
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
    EXPECT_EQ(ext->PowerIrpCount, 0);
    // Arming again works once the cancelled one is gone.
    NTSTATUS armed = STATUS_UNSUCCESSFUL;
    machine().StartThread("arm", [&] { armed = VORNUSB_ArmWaitWake(ext); });
    machine().RunUntilIdle();
    // For arming, STATUS_PENDING is the good result: the new request is waiting below. The
    // variable starts with a failure code, so this value can only come from the call.
    EXPECT_EQ(armed, STATUS_PENDING);
    EXPECT_TRUE(port->WaitWakeHeld());
}

}  // namespace
}  // namespace fwtest
