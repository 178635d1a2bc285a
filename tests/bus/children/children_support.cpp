/*
 * Supplies a small function driver that attaches above the bus's children and logs each PnP
 * request it gets, plus fixture helpers that look at those children. Installing it registers the
 * driver entry for a list of IDs; after that the add routine builds one named device per child,
 * and the PnP handler logs before it forwards. The log and the device counter are globals shared
 * by driver and fixture, so the fixture's setup must run before a test plugs anything.
 */
#include "tests/bus/children/children_support.h"

#include <algorithm>

namespace bustest {

namespace {

struct FunctionDevice {
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
};

std::vector<FunctionEvent> events;
int functionDevices = 0;

FunctionDevice *Of(PDEVICE_OBJECT device) { return static_cast<FunctionDevice *>(device->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The skip reuses this driver's stack location for the lower device, so no completion routine can
// be set here and the IRP belongs to the lower driver after the call.
NTSTATUS FunctionPassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Of(device)->lower, irp);
}

// Answered here because the child PDO refuses a create; forwarding it would make the open by name
// fail.
NTSTATUS FunctionOpenClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Of(device)->lower, irp);
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    FunctionDevice *f = Of(device);
    // Copied out now, since the stack location must not be read once the IRP has been passed down.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    events.push_back({f->pdo, minor});
    PDEVICE_OBJECT lower = f->lower;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // The lower device handles the remove first; detaching and deleting follow, and the extension
    // is gone after that.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS FunctionAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    const std::string name = "\\Device\\tx47fn" + std::to_string(functionDevices++);
    std::u16string wide(name.begin(), name.end());
    // Lengths are in bytes: "\Device\tx47fn0" has 15 characters, giving 30.
    UNICODE_STRING us = {USHORT(wide.size() * 2), USHORT(wide.size() * 2), const_cast<WCHAR *>(wide.c_str())};
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionDevice), &us, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Of(device)->pdo = pdo;
    Of(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table first, so the specific handlers below must come after this loop.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) driver->MajorFunction[major] = FunctionPassDown;
    driver->MajorFunction[IRP_MJ_CREATE] = FunctionOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = FunctionOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FunctionOpenClose;
    driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
    driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    driver->DriverExtension->AddDevice = FunctionAdd;
    return STATUS_SUCCESS;
}

NTSTATUS RawIdDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here, leaving the IRP with QueryIdRaw, which still reads its status and
    // frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }

void ChildrenTest::SetUp() {
    BusTest::SetUp();
    // The globals outlive a test; without this reset, old events would show up first and device
    // names would not restart at 0.
    events.clear();
    functionDevices = 0;
}

void ChildrenTest::InstallFunctionDriver(const std::vector<std::u16string> &ids) {
    sim::InstallEntry entry;
    entry.ids = ids;
    entry.service = "tx47fn";
    entry.entry = FunctionEntry;
    entry.description = "Function stand-in";
    pnp->Install(entry);
}

std::vector<sim::DevNode *> ChildrenTest::Children(sim::DevNode *bus) const {
    // Null means the bus on the fixture's current port; with no port or no devnode the result is
    // empty.
    if (bus == nullptr) bus = port != nullptr ? port->Node() : nullptr;
    if (bus == nullptr) return {};
    std::vector<sim::DevNode *> out;
    for (sim::DevNode *c : bus->children)
        if (c->present) out.push_back(c);
    return out;
}

sim::DevNode *ChildrenTest::ChildWithDeviceId(const std::u16string &id, sim::DevNode *bus) const {
    for (sim::DevNode *c : Children(bus))
        if (c->deviceId == id) return c;
    return nullptr;
}

std::u16string ChildrenTest::QueryIdRaw(sim::DevNode *child, BUS_QUERY_ID_TYPE type, size_t chars, NTSTATUS *status) {
    std::u16string out;
    pnp->RunOnPnpThread([&] {
        PIRP irp = IoAllocateIrp(child->pdo->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
        sl->MajorFunction = IRP_MJ_PNP;
        sl->MinorFunction = IRP_MN_QUERY_ID;
        sl->Parameters.QueryId.IdType = type;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, RawIdDone, &done, TRUE, TRUE, TRUE);
        // To the child PDO itself: its own answer, not the stand-in's.
        if (IoCallDriver(child->pdo, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        *status = irp->IoStatus.Status;
        auto *text = reinterpret_cast<const WCHAR *>(irp->IoStatus.Information);
        if (text != nullptr) {
            // Copies exactly chars characters, embedded NULs included, so the answer must be at
            // least that long.
            out.assign(text, text + chars);
            ExFreePool(const_cast<WCHAR *>(text));
        }
        IoFreeIrp(irp);
    });
    return out;
}

std::vector<FunctionEvent> &ChildrenTest::Events() const { return events; }

std::vector<UCHAR> ChildrenTest::EventsOf(PDEVICE_OBJECT pdo) const {
    std::vector<UCHAR> out;
    for (const FunctionEvent &e : events)
        if (e.pdo == pdo) out.push_back(e.minor);
    return out;
}

}  // namespace bustest
