#include "tests/framework/support/test_driver.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "framework/device/device_interfaces.h"
#include "framework/gate/io_count.h"
#include "framework/gate/irp_gate.h"
#include "framework/pnp/pnp_dispatch.h"
#include "framework/pnp/pnp_requests.h"
#include "sim/io_manager.h"
#include "sim/registry.h"

namespace fwtest {

const GUID kInterfaceA = {0x1A2B3C4D, 0x0001, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
const GUID kInterfaceB = {0x1A2B3C4D, 0x0002, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
const GUID kInterfaceC = {0x1A2B3C4D, 0x0003, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr GUID kClass = {0x6C5B4A39, 0x2817, 0x4F06, {0x95, 0x84, 0x73, 0x62, 0x51, 0x40, 0x3F, 0x2E}};

State state;

namespace {

void Record(const std::string &call) { state.calls.push_back(call); }

std::string WithContext(const char *hook, PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    return std::string(hook) + (ext && ext->FunctionContext ? " fc=set" : " fc=null");
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- hooks ----

NTSTATUS InitializeDriver(PDRIVER_OBJECT, PUNICODE_STRING) {
    Record("InitializeDriver");
    return STATUS_SUCCESS;
}

NTSTATUS InitializeDriverContext(VORNUSB_DRIVER_CONTEXT *) {
    Record("InitializeDriverContext");
    return state.behaviour.initializeDriverContext;
}

void ReleaseDriverContext(VORNUSB_DRIVER_CONTEXT *) { Record("ReleaseDriverContext"); }

NTSTATUS CreateDeviceContext(PDEVICE_OBJECT device) {
    Record("CreateDeviceContext");
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    ext->FunctionContext = ExAllocatePoolWithTag(NonPagedPool, 16, kFunctionTag);
    if (ext->FunctionContext == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (state.behaviour.registerInterfaces) {
        NTSTATUS status = VORNUSB_RegisterDeviceInterfaces(device);
        if (!NT_SUCCESS(status)) return status;
    }
    return state.behaviour.createDeviceContext;
}

// Both may run before CreateDeviceContext did: they look before they use.
void FreeDeviceContext(PDEVICE_OBJECT device) {
    Record(WithContext("FreeDeviceContext", device));
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    if (ext->FunctionContext != nullptr) ExFreePool(ext->FunctionContext);
    ext->FunctionContext = nullptr;
}

void RemoveDevice(PDEVICE_OBJECT device) { Record(WithContext("RemoveDevice", device)); }

NTSTATUS StartDevice(PDEVICE_OBJECT) {
    Record("StartDevice");
    return STATUS_SUCCESS;
}

NTSTATUS StopDevice(PDEVICE_OBJECT) {
    Record("StopDevice");
    return STATUS_SUCCESS;
}

// Stands in for the whole configuration step of the start.
NTSTATUS ConfigureDevice(PDEVICE_OBJECT) {
    Record("ConfigureDevice");
    return state.behaviour.configureDevice;
}

// ---- dispatch slots: what a function layer does at the least ----

NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp) {
    InterlockedIncrement(&VORNUSB_ExtensionOf(device)->OpenHandleCount);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Close(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    LONG left = InterlockedDecrement(&ext->OpenHandleCount);
    Complete(irp, STATUS_SUCCESS);
    // The last close finishes a teardown that was deferred.
    if (left == 0 && ext->DeletePending) {
        Record("last close deletes");
        VORNUSB_DeleteDevice(device);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

// What the power code does at the least: pass the request on and give back
// what the power wrapper took for it.
NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = PoCallDriver(ext->LowerDeviceObject, irp);
    VORNUSB_ReleasePowerRequest(ext);
    return status;
}

}  // namespace

NTSTATUS Io(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    char text[64];
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        snprintf(text, sizeof text, "ioctl 0x%X", unsigned(stack->Parameters.DeviceIoControl.IoControlCode));
    else
        snprintf(text, sizeof text, "%s %u", stack->MajorFunction == IRP_MJ_READ ? "read" : "write",
                 unsigned(stack->Parameters.Read.Length));
    Record(text);
    if (!state.holdIo) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? 0 : stack->Parameters.Read.Length;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    // In flight until released, as a request waiting for the device is.
    VORNUSB_IncrementIoCount(VORNUSB_ExtensionOf(device));
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[1] = device;
    state.held.push_back(irp);
    return STATUS_PENDING;
}

void ReleaseHeld(NTSTATUS status) {
    ASSERT_FALSE(state.held.empty());
    PIRP irp = state.held.front();
    state.held.erase(state.held.begin());
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)irp->Tail.Overlay.DriverContext[1];
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    VORNUSB_DecrementIoCount(VORNUSB_ExtensionOf(device));
}

namespace {

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (state.behaviour.beforeAdd) state.behaviour.beforeAdd(pdo);
    NTSTATUS status = VORNUSB_AddDevice(&state.descriptor, driver, pdo);
    if (state.behaviour.afterAdd) state.behaviour.afterAdd(pdo, status);
    state.addResults.push_back(status);
    return status;
}

void Unload(PDRIVER_OBJECT driver) {
    Record("Unload");
    std::copy(std::begin(driver->MajorFunction), std::end(driver->MajorFunction), state.atUnload);
    VORNUSB_DriverUnload(driver);
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = VORNUSB_DriverEntry(&state.descriptor, driver, registryPath);
    if (!NT_SUCCESS(status)) return status;
    state.driver = driver;
    std::copy(std::begin(driver->MajorFunction), std::end(driver->MajorFunction), state.afterEntry);
    // Watches the framework's unload without changing it.
    if (driver->DriverUnload == VORNUSB_DriverUnload) driver->DriverUnload = Unload;
    return status;
}

void Reset() {
    state = State();
    VORNUSB_DRIVER_DESCRIPTOR &d = state.descriptor;
    d.Tag = VORNUSB_DRIVER_DESCRIPTOR_TAG;
    d.InitializeDriver = InitializeDriver;
    d.AddDevice = AddDevice;
    d.InitializeDriverContext = InitializeDriverContext;
    d.ReleaseDriverContext = ReleaseDriverContext;
    d.CreateDeviceContext = CreateDeviceContext;
    d.FreeDeviceContext = FreeDeviceContext;
    d.StartDevice = StartDevice;
    d.StopDevice = StopDevice;
    d.RemoveDevice = RemoveDevice;
    d.SymbolicLinkTemplate = KM_WTEXT("\\DosDevices\\tx47t#");
    d.DeviceNameTemplate = KM_WTEXT("\\Device\\tx47t###");
    d.DeviceType = FILE_DEVICE_UNKNOWN;
    d.DispatchCreate = Create;
    d.DispatchClose = Close;
    d.DispatchCleanup = Cleanup;
    d.ConfigureDevice = ConfigureDevice;
    d.DispatchPnp = VORNUSB_DispatchPnp;
    d.DispatchPnp95 = VORNUSB_DispatchPnp95;
    d.DispatchPower = Power;
    d.DispatchPower95 = Power;
    state.info.HeadTag = VORNUSB_DRIVER_INFO_HEAD_TAG;
    state.info.TailTag = VORNUSB_DRIVER_INFO_TAIL_TAG;
    state.info.InterfaceGuids = &state.guidList;
    d.DriverInfo = &state.info;
}

void InstallForUsbTestDevice(sim::PnpManager &pnp, const std::string &description, const std::string &lowerFilter) {
    sim::InstallEntry entry;
    entry.ids = {u"USB\\VID_1234&PID_5678"};
    entry.service = "tx47t";
    entry.entry = DriverEntry;
    entry.description = description;
    if (!lowerFilter.empty()) entry.lowerFilters = {lowerFilter};
    pnp.Install(entry);
}

void SetInterfaces(std::vector<const GUID *> guids) {
    state.guids = std::move(guids);
    state.guidList.Count = ULONG(state.guids.size());
    state.guidList.Guids = state.guids.data();
}

size_t Count(const std::string &call) { return size_t(std::count(state.calls.begin(), state.calls.end(), call)); }

void DriverTest::SetUp() {
    MachineTest::SetUp();
    Reset();
    pnp = &machine().Get<sim::PnpManager>();
    io = &machine().Get<sim::IoManager>();
    sim::InstallEntry entry;
    entry.ids = {u"ROOT\\TX47T"};
    entry.service = "tx47t";
    entry.entry = fwtest::DriverEntry;
    entry.classGuid = kClass;
    entry.className = "TestClass";
    entry.description = "Framework test device";
    pnp->Install(entry);
}

sim::DevNode *DriverTest::Plug(const std::u16string &instance, const DEVICE_CAPABILITIES *capabilities) {
    sim::RootDeviceSpec spec;
    spec.deviceId = u"ROOT\\TX47T";
    spec.instanceId = instance;
    spec.hardwareIds = {u"ROOT\\TX47T"};
    spec.description = u"Framework test device";
    if (capabilities) spec.capabilities = *capabilities;
    return pnp->PlugRoot(spec);
}

PDEVICE_OBJECT DriverTest::Fdo(sim::DevNode *node) {
    if (!node || !node->pdo || !state.driver) return nullptr;
    for (PDEVICE_OBJECT d = state.driver->DeviceObject; d; d = d->NextDevice)
        if (io->BottomOfStack(d) == node->pdo) return d;
    return nullptr;
}

std::string DriverTest::DriverKey(PDEVICE_OBJECT pdo) { return pnp->DriverKey(pnp->NodeOf(pdo)); }

size_t DriverTest::LiveFrameworkBlocks() {
    sim::Pool &pool = machine().PoolLedger();
    return pool.LiveCount(kGeneralTag) + pool.LiveCount(kStringTag) + pool.LiveCount(kEventLogTag) +
           pool.LiveCount(kFunctionTag) + pool.LiveCount(kIoNameTag);
}

void DriverTest::ExpectDriverAsLoaded() {
    ASSERT_NE(state.driver, nullptr);
    EXPECT_EQ(state.driver->DeviceObject, nullptr);
    for (int major = 0; major < VORNUSB_MAJOR_COUNT; ++major)
        EXPECT_EQ(state.driver->MajorFunction[major], state.afterEntry[major]) << "major " << major;
}

}  // namespace fwtest
