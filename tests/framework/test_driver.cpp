#include "test_driver.h"

#include <algorithm>

#include "framework/device_interfaces.h"
#include "framework/pnp_requests.h"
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

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(VORNUSB_ExtensionOf(device)->LowerDeviceObject, irp);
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

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = VORNUSB_ForwardIrpAndWait(ext->LowerDeviceObject, irp);
            if (NT_SUCCESS(status)) status = ext->Descriptor->StartDevice(device);
            if (NT_SUCCESS(status)) ext->NotStarted = FALSE;
            return Complete(irp, status);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            ext->Gone = TRUE;
            VORNUSB_UnpublishDevice(ext);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        case IRP_MN_REMOVE_DEVICE: {
            VORNUSB_StopAndUnpublish(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = PassDown(device, irp);
            VORNUSB_DeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        default:
            return PassDown(device, irp);
    }
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(VORNUSB_ExtensionOf(device)->LowerDeviceObject, irp);
}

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
    d.DispatchPnp = Pnp;
    d.DispatchPnp95 = Pnp;
    d.DispatchPower = Power;
    d.DispatchPower95 = Power;
    state.info.HeadTag = VORNUSB_DRIVER_INFO_HEAD_TAG;
    state.info.TailTag = VORNUSB_DRIVER_INFO_TAIL_TAG;
    state.info.InterfaceGuids = &state.guidList;
    d.DriverInfo = &state.info;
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
