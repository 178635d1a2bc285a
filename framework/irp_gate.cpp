// The IRP gate's entry layer. The wrappers here refuse what a device cannot
// take and hand the IRP to the descriptor's slot; holding, parking and the
// in-flight count join them with the PnP state machine.
#include "irp_gate.h"

#include "device_extension.h"

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Steps every entry shares: a request without a device record is not ours to
// complete; outside D0 nothing below can take a request at DISPATCH_LEVEL.
BOOLEAN Refused(PDEVICE_OBJECT device, PIRP irp, NTSTATUS *status) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || irp == NULL) {
        *status = STATUS_INVALID_PARAMETER;
        return TRUE;
    }
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && extension->DevicePowerState != PowerDeviceD0) {
        *status = CompleteWith(irp, STATUS_DEVICE_NOT_READY);
        return TRUE;
    }
    return FALSE;
}

NTSTATUS CallSlot(PDEVICE_OBJECT device, PIRP irp, PDRIVER_DISPATCH slot) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    if (slot == NULL) return VORNUSB_DispatchDefault(device, irp);
    return slot(device, irp);
}

const VORNUSB_DRIVER_DESCRIPTOR *DescriptorOf(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    return extension != NULL ? extension->Descriptor : NULL;
}

#define VORNUSB_SLOT(device, field) (DescriptorOf(device) != NULL ? DescriptorOf(device)->field : NULL)

template <UCHAR Major>
NTSTATUS Trampoline(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    // Paths below send the IRP on with the next stack location, so one must
    // be left for the lower device.
    if (extension == NULL || irp == NULL || extension->LowerDeviceObject == NULL ||
        irp->CurrentLocation <= extension->LowerDeviceObject->StackSize)
        return STATUS_INVALID_PARAMETER;
    return extension->DeviceDispatch[Major](device, irp);
}

}  // namespace

const PDRIVER_DISPATCH VORNUSB_DispatchTrampoline[VORNUSB_MAJOR_COUNT] = {
    Trampoline<0x00>, Trampoline<0x01>, Trampoline<0x02>, Trampoline<0x03>, Trampoline<0x04>, Trampoline<0x05>,
    Trampoline<0x06>, Trampoline<0x07>, Trampoline<0x08>, Trampoline<0x09>, Trampoline<0x0a>, Trampoline<0x0b>,
    Trampoline<0x0c>, Trampoline<0x0d>, Trampoline<0x0e>, Trampoline<0x0f>, Trampoline<0x10>, Trampoline<0x11>,
    Trampoline<0x12>, Trampoline<0x13>, Trampoline<0x14>, Trampoline<0x15>, Trampoline<0x16>, Trampoline<0x17>,
    Trampoline<0x18>, Trampoline<0x19>, Trampoline<0x1a>, Trampoline<0x1b>,
};
static_assert(VORNUSB_MAJOR_COUNT == 0x1c, "one trampoline per major function");

NTSTATUS VORNUSB_DispatchByMajor(PDEVICE_OBJECT device, PIRP irp) {
    if (irp == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major >= VORNUSB_MAJOR_COUNT) return STATUS_INVALID_PARAMETER;
    return VORNUSB_DispatchTrampoline[major](device, irp);
}

NTSTATUS VORNUSB_DispatchDefault(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (device == NULL) return STATUS_INVALID_PARAMETER;
    if (Refused(device, irp, &status)) return status;
    PDEVICE_OBJECT lower = VORNUSB_ExtensionOf(device)->LowerDeviceObject;
    if (lower == NULL) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS VORNUSB_WrapCreate(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDRIVER_DISPATCH slot = extension->Descriptor->DispatchCreate;
    // A create never overlaps a teardown: whichever finds the other fails.
    LONG count = InterlockedIncrement(&extension->CreateTeardownCount);
    if (count >= VORNUSB_TEARDOWN_BIAS || extension->PendingIrpQueue.HoldState == VORNUSB_REMOVED || slot == NULL) {
        InterlockedDecrement(&extension->CreateTeardownCount);
        return CompleteWith(irp, STATUS_ACCESS_DENIED);
    }
    ++extension->CreateRequestCount;
    status = slot(device, irp);
    InterlockedDecrement(&extension->CreateTeardownCount);
    return status;
}

NTSTATUS VORNUSB_WrapClose(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    // The last close may finish a deferred teardown inside the slot.
    ObReferenceObject(device);
    status = CallSlot(device, irp, VORNUSB_ExtensionOf(device)->Descriptor->DispatchClose);
    ObDereferenceObject(device);
    return status;
}

NTSTATUS VORNUSB_WrapCleanup(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchCleanup));
}
NTSTATUS VORNUSB_WrapDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchDeviceControl));
}
NTSTATUS VORNUSB_WrapInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchInternalDeviceControl));
}
NTSTATUS VORNUSB_WrapPnp95(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchPnp95));
}
NTSTATUS VORNUSB_WrapRead(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchRead));
}
NTSTATUS VORNUSB_WrapWrite(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchWrite));
}
NTSTATUS VORNUSB_WrapQueryInformation(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchQueryInformation));
}
NTSTATUS VORNUSB_WrapSetInformation(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchSetInformation));
}
NTSTATUS VORNUSB_WrapPower95(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchPower95));
}
NTSTATUS VORNUSB_WrapPower(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchPower));
}
NTSTATUS VORNUSB_WrapPnp(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchPnp));
}
NTSTATUS VORNUSB_WrapSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchSystemControl));
}
NTSTATUS VORNUSB_WrapFlushBuffers(PDEVICE_OBJECT device, PIRP irp) {
    return CallSlot(device, irp, VORNUSB_SLOT(device, DispatchFlushBuffers));
}
