// The test bus driver's entry, its dispatch by device kind, the bus device's
// own PnP and power handling, and the control device's plug and unplug.
#include "tests/wine/usbbus/testbus.h"

namespace {

// The one bus: the control device exists once, so a second root device would
// have nothing to talk through.
TESTBUS_BUS *g_bus;

// Widens a narrow constant into the caller's storage, which must outlive the UNICODE_STRING.
// Capacity counts characters while the lengths count bytes without the terminator: "AB" with a
// capacity of 64 gives Length 4 and MaximumLength 128.
void InitUnicode(UNICODE_STRING *out, WCHAR *storage, USHORT capacity, const char *text) {
    USHORT n = 0;
    while (text[n] != 0 && n + 1 < capacity) {
        storage[n] = (WCHAR)(UCHAR)text[n];
        ++n;
    }
    storage[n] = 0;
    out->Buffer = storage;
    out->Length = (USHORT)(n * sizeof(WCHAR));
    out->MaximumLength = (USHORT)(capacity * sizeof(WCHAR));
}

// STATUS_MORE_PROCESSING_REQUIRED halts the IRP's completion here, so it belongs to
// ForwardAndWait's caller again, who must complete it a second time.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the lower drivers to finish it.
NTSTATUS ForwardAndWait(TESTBUS_BUS *bus, PIRP irp) {
    // The event lives on this stack, so the function must not return while a lower driver can
    // still signal it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copied rather than skipped: a completion routine needs a next stack location of its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(bus->Lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING was only the interim answer; the final status is in the IRP.
        status = irp->IoStatus.Status;
    }
    return status;
}

// Gives the lower driver this same stack location and sets no completion routine, so the IRP must
// not be touched after the call.
NTSTATUS PassDown(TESTBUS_BUS *bus, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->Lower, irp);
}

// Answers the PnP manager's question about what is on the bus. A child that was reported before
// and is now unplugged is simply left out, and its absence is what makes the PnP manager remove
// it.
NTSTATUS ReportChildren(TESTBUS_BUS *bus, PIRP irp) {
    // The children that are still plugged, added to whatever a filter above
    // may have reported.
    PDEVICE_RELATIONS old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG oldCount = old ? old->Count : 0;
    // Room for every port, because the number of plugged children is only known under the lock,
    // after the allocation.
    ULONG size = sizeof(DEVICE_RELATIONS) + (oldCount + TX47TB_MAX_PORTS) * sizeof(PDEVICE_OBJECT);
    PDEVICE_RELATIONS relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTestBusTag));
    if (!relations) return TestBusCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    relations->Count = 0;
    for (ULONG i = 0; i < oldCount; ++i) relations->Objects[relations->Count++] = old->Objects[i];
    // Each port adds at most one entry, so the array cannot overflow.
    TESTBUS_CHILD *forgotten[TX47TB_MAX_PORTS];
    ULONG forgottenCount = 0;
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    for (ULONG port = 0; port < TX47TB_MAX_PORTS; ++port) {
        TESTBUS_CHILD *child = bus->Children[port];
        if (!child) continue;
        if (child->Plugged) {
            // From here on the PnP manager knows the child, so its device object may no longer be
            // deleted behind the manager's back.
            child->Reported = TRUE;
            // The PnP manager drops one reference for each object in the list, so each one is
            // taken here.
            ObReferenceObject(child->Self);
            relations->Objects[relations->Count++] = child->Self;
        } else if (!child->Reported) {
            // Unplugged before the PnP manager saw it: nobody will remove it.
            bus->Children[port] = nullptr;
            forgotten[forgottenCount++] = child;
        }
    }
    KeReleaseSpinLock(&bus->Lock, irql);
    // IoDeleteDevice may not be called at the IRQL a spin lock raises to, hence the detour through
    // the array.
    for (ULONG i = 0; i < forgottenCount; ++i) IoDeleteDevice(forgotten[i]->Self);
    // The new list already holds the old entries along with their references; only the old block
    // itself is freed.
    if (old) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(bus, irp);
}

// Returns at once when there is no control device and clears the pointer afterwards, so a repeated
// call does nothing.
void DeleteControlDevice(TESTBUS_BUS *bus) {
    if (!bus->Control) return;
    UNICODE_STRING link;
    WCHAR linkText[64];
    InitUnicode(&link, linkText, 64, TX47TB_CONTROL_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(bus->Control);
    bus->Control = nullptr;
}

// Every PnP request of the bus device goes to the lower driver except a relations query that ran
// out of memory. They differ in what is done before and after that.
NTSTATUS BusPnp(TESTBUS_BUS *bus, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The devices below must have started before the bus reports success, so this request is
        // waited for and completed here.
        NTSTATUS status = ForwardAndWait(bus, irp);
        return TestBusCompleteRequest(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sl->Parameters.QueryDeviceRelations.Type == BusRelations) return ReportChildren(bus, irp);
        return PassDown(bus, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(bus, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // A null child means the requests of all children and also the host's waiting ones. They
        // end first, while the bus and its lists still exist.
        TestBusFailChildRequests(bus, nullptr, STATUS_DEVICE_NOT_CONNECTED);
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(bus, irp);
        // The children go with their parent.
        for (ULONG port = 0; port < TX47TB_MAX_PORTS; ++port) {
            if (bus->Children[port]) IoDeleteDevice(bus->Children[port]->Self);
            bus->Children[port] = nullptr;
        }
        DeleteControlDevice(bus);
        // Detaching comes after the IRP has gone down, since PassDown uses Lower. The bus
        // structure is the device's extension, so deleting Self comes last and nothing may use bus
        // after it.
        IoDetachDevice(bus->Lower);
        // Lets a later AddDevice create the bus anew.
        g_bus = nullptr;
        IoDeleteDevice(bus->Self);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(bus, irp);
    // A request the bus does not know keeps the status it came with; changing it would claim an
    // answer nobody gave.
    default:
        return PassDown(bus, irp);
    }
}

// PoStartNextPowerIrp must run while the bus still owns the current stack location, so it precedes
// the skip.
NTSTATUS BusPower(TESTBUS_BUS *bus, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(bus->Lower, irp);
}

// Completes as soon as the child exists, before Windows has enumerated it. A caller that needs the
// device itself has to wait for it to appear.
NTSTATUS Plug(TESTBUS_BUS *bus, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.DeviceIoControl.InputBufferLength < sizeof(TX47TB_PLUG))
        return TestBusCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    // Works on a copy and forces both strings to end, since the text comes from user mode and may
    // lack a zero.
    TX47TB_PLUG plug = *static_cast<const TX47TB_PLUG *>(irp->AssociatedIrp.SystemBuffer);
    plug.SerialNumber[TX47TB_TEXT_CHARS - 1] = 0;
    plug.Description[TX47TB_TEXT_CHARS - 1] = 0;
    NTSTATUS status = TestBusCreateChild(bus, &plug);
    // Makes the PnP manager query the bus relations again, which leads to ReportChildren. The call
    // wants the physical device object, not the bus's own.
    if (NT_SUCCESS(status)) IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    return TestBusCompleteRequest(irp, status, 0);
}

// Marks the child as unplugged but leaves it in its slot, as the PnP manager may still hold the
// device. ReportChildren clears the slot itself only for a child never reported.
NTSTATUS Unplug(TESTBUS_BUS *bus, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG))
        return TestBusCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG port = *static_cast<const ULONG *>(irp->AssociatedIrp.SystemBuffer);
    // Stands for a port out of range, an empty port and a child already unplugged alike.
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    TESTBUS_CHILD *child = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    // Ports count from 1 and slots from 0, so port 3 is Children[2]. Port 0 is refused before the
    // subtraction could wrap.
    if (port >= 1 && port <= TX47TB_MAX_PORTS && bus->Children[port - 1] && bus->Children[port - 1]->Plugged) {
        child = bus->Children[port - 1];
        child->Plugged = FALSE;
        // A hub refuses the device's traffic from the moment it leaves.
        child->Gone = TRUE;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&bus->Lock, irql);
    if (child) {
        // Must follow the release, because the function takes the same lock. Gone was set under
        // that lock, so no new request of this child can join the queue after the sweep.
        TestBusFailChildRequests(bus, child, STATUS_DEVICE_NOT_CONNECTED);
        IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    }
    return TestBusCompleteRequest(irp, status, 0);
}

// Opening and closing keep no state per handle. A host's request for work may stay pending here,
// so the status returned can be STATUS_PENDING.
NTSTATUS ControlRequest(TESTBUS_BUS *bus, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return TestBusCompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        if (!bus) return TestBusCompleteRequest(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
        switch (sl->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_TX47TB_PLUG: return Plug(bus, irp);
        case IOCTL_TX47TB_UNPLUG: return Unplug(bus, irp);
        case IOCTL_TX47TB_GET_REQUEST: return TestBusHostGetRequest(bus, irp);
        case IOCTL_TX47TB_COMPLETE: return TestBusHostComplete(bus, irp);
        default: break;
        }
        break;
    default:
        break;
    }
    return TestBusCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// One entry point serves three kinds of device object, and the kind decides how the extension may
// be cast.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (TestBusKindOf(device)) {
    case TestBusControl:
        return ControlRequest(static_cast<TESTBUS_CONTROL *>(device->DeviceExtension)->Bus, irp);
    case TestBusChild: {
        TESTBUS_CHILD *child = static_cast<TESTBUS_CHILD *>(device->DeviceExtension);
        switch (sl->MajorFunction) {
        case IRP_MJ_PNP: return TestBusChildPnp(child, irp);
        case IRP_MJ_POWER: return TestBusChildPower(child, irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return TestBusChildInternalRequest(child, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return TestBusCompleteRequest(irp, STATUS_SUCCESS, 0);
        default: {
            // Whatever the function driver passes down ends here unchanged,
            // as at a hub's port.
            NTSTATUS status = irp->IoStatus.Status;
            // The status was read beforehand because the IRP may be freed once it is completed.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        }
    }
    case TestBusBus:
    default: {
        TESTBUS_BUS *bus = static_cast<TESTBUS_BUS *>(device->DeviceExtension);
        if (sl->MajorFunction == IRP_MJ_PNP) return BusPnp(bus, irp);
        if (sl->MajorFunction == IRP_MJ_POWER) return BusPower(bus, irp);
        return PassDown(bus, irp);
    }
    }
}

// Builds the bus device and its control device, then joins the stack. Each failure undoes what was
// made so far, and g_bus is set only at the end, so a failed attempt does not block the next one.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (g_bus) return STATUS_DEVICE_ALREADY_ATTACHED;
    PDEVICE_OBJECT self;
    NTSTATUS status = IoCreateDevice(driver, sizeof(TESTBUS_BUS), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &self);
    if (!NT_SUCCESS(status)) return status;
    TESTBUS_BUS *bus = static_cast<TESTBUS_BUS *>(self->DeviceExtension);
    RtlZeroMemory(bus, sizeof(*bus));
    bus->Kind = TestBusBus;
    bus->Self = self;
    bus->Pdo = pdo;
    KeInitializeSpinLock(&bus->Lock);
    // The host's IOCTL_TX47TB_GET_REQUEST calls that found no work yet.
    InitializeListHead(&bus->HostWaits);
    // Children's requests that no host has seen. Match moves them on in order of arrival.
    InitializeListHead(&bus->Queued);
    // Requests a host has a copy of; they stay here until its answer, a cancel or an unplug ends
    // them.
    InitializeListHead(&bus->Taken);

    UNICODE_STRING name, link;
    WCHAR nameText[64], linkText[64];
    InitUnicode(&name, nameText, 64, TX47TB_CONTROL_DEVICE_NAME);
    InitUnicode(&link, linkText, 64, TX47TB_CONTROL_LINK_NAME);
    status = IoCreateDevice(driver, sizeof(TESTBUS_CONTROL), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            FALSE, &bus->Control);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(self);
        return status;
    }
    TESTBUS_CONTROL *control = static_cast<TESTBUS_CONTROL *>(bus->Control->DeviceExtension);
    control->Kind = TestBusControl;
    control->Bus = bus;
    bus->Control->Flags |= DO_BUFFERED_IO;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // The link does not exist yet, so only the devices are deleted, not through
        // DeleteControlDevice as further down.
        IoDeleteDevice(bus->Control);
        IoDeleteDevice(self);
        return status;
    }
    bus->Lower = IoAttachDeviceToDeviceStack(self, pdo);
    if (!bus->Lower) {
        DeleteControlDevice(bus);
        IoDeleteDevice(self);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The I/O manager clears this flag only for devices made in DriverEntry. Until it is cleared
    // the device cannot be opened, so this waits until the bus is attached and ready for requests.
    bus->Control->Flags &= ~DO_DEVICE_INITIALIZING;
    self->Flags |= DO_POWER_PAGABLE;
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    g_bus = bus;
    return STATUS_SUCCESS;
}

// Has nothing to free, as removing the bus device already did that, but without an unload routine
// the driver could not be unloaded.
void Unload(PDRIVER_OBJECT) {}

}  // namespace

// Returns the status so that a dispatch routine can complete and return in one statement. The IRP
// must not be touched afterwards.
NTSTATUS TestBusCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

KM_EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // IRP_MJ_MAXIMUM_FUNCTION is itself a valid index, hence the <=.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
