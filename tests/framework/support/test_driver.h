// A test-only driver on the framework: one descriptor whose hooks record
// their calls, installed in the simulated PnP manager for ROOT\TX47T devices.
// A test adjusts the descriptor and the behaviour before the first plug.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/device/device_extension.h"
#include "kernel/pnp_manager.h"
#include "sim/io_manager.h"
#include "testkit/machine_test.h"

namespace fwtest {

constexpr ULONG kFunctionTag = 0x6E754674;  // "tFun": the function layer's per-device record
constexpr ULONG kGeneralTag = 0x7A675851;   // "QXgz"
constexpr ULONG kStringTag = 0x70675851;    // "QXgp"
constexpr ULONG kEventLogTag = 0x4C505851;  // "QXPL"
constexpr ULONG kIoNameTag = 0x6D4E6F49;    // "IoNm": names the I/O manager hands out

extern const GUID kInterfaceA, kInterfaceB, kInterfaceC;

struct Behaviour {
    NTSTATUS initializeDriverContext = STATUS_SUCCESS;
    NTSTATUS createDeviceContext = STATUS_SUCCESS;
    NTSTATUS configureDevice = STATUS_SUCCESS;
    bool registerInterfaces = false;  // CreateDeviceContext registers the driver's classes
    // Runs inside the driver's AddDevice just before and after the framework's.
    std::function<void(PDEVICE_OBJECT pdo)> beforeAdd;
    std::function<void(PDEVICE_OBJECT pdo, NTSTATUS status)> afterAdd;
};

struct State {
    VORNUSB_DRIVER_DESCRIPTOR descriptor{};
    VORNUSB_INTERFACE_GUID_LIST guidList{};
    VORNUSB_DRIVER_INFO info{};
    std::vector<const GUID *> guids;
    Behaviour behaviour;
    std::vector<std::string> calls;  // "CreateDeviceContext", "FreeDeviceContext fc=null", ...
    PDRIVER_OBJECT driver = nullptr;
    PDRIVER_DISPATCH afterEntry[VORNUSB_MAJOR_COUNT] = {};  // the entries DriverEntry left
    PDRIVER_DISPATCH atUnload[VORNUSB_MAJOR_COUNT] = {};    // the entries when unload began
    std::vector<NTSTATUS> addResults;
    // Requests Io took and holds in flight, oldest first.
    std::vector<PIRP> held;
    bool holdIo = false;
};
extern State state;

// Resets the state to the standard descriptor: every required hook, a
// ConfigureDevice hook in place of configuration, the create, close, cleanup
// and power slots, the framework's PnP handlers in the PnP slots, templates "\Device\tx47t###"
// and "\DosDevices\tx47t#", no interfaces.
void Reset();
// Fills the driver's interface list.
void SetInterfaces(std::vector<const GUID *> guids);
size_t Count(const std::string &call);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Installs the test driver for the USB test devices (VID 1234, PID 5678),
// with a lower filter service when one is named.
void InstallForUsbTestDevice(sim::PnpManager &pnp, const std::string &description,
                             const std::string &lowerFilter = {});

// A read, write or device-control slot as a function layer has it: records
// "read 5" / "write 5" / "ioctl 0x..." (the length or code), then completes
// with success and the length, or, with holdIo, keeps the request in flight
// (counted, pending) in state.held until ReleaseHeld.
NTSTATUS Io(PDEVICE_OBJECT device, PIRP irp);
// Completes the oldest held request with `status` and drops its count.
void ReleaseHeld(NTSTATUS status = STATUS_SUCCESS);

// The fixture: a machine with the test driver installed.
class DriverTest : public sim::test::MachineTest {
protected:
    void SetUp() override;
    // Plugs ROOT\TX47T with the given instance ID.
    sim::DevNode *Plug(const std::u16string &instance = u"0000", const DEVICE_CAPABILITIES *capabilities = nullptr);
    // The framework device object of a devnode (top of its stack), or null.
    PDEVICE_OBJECT Fdo(sim::DevNode *node);
    VORNUSB_DEVICE_EXTENSION *Ext(sim::DevNode *node) { return VORNUSB_ExtensionOf(Fdo(node)); }
    std::string DriverKey(PDEVICE_OBJECT pdo);
    size_t LiveFrameworkBlocks();
    // Fails unless the driver object has no device and holds the entries DriverEntry left.
    void ExpectDriverAsLoaded();

    sim::PnpManager *pnp = nullptr;
    sim::IoManager *io = nullptr;
};

}  // namespace fwtest
