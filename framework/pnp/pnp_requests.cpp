// Synchronous PnP requests down the device's own stack.
#include "framework/pnp/pnp_requests.h"

namespace {

// A missing driver context reads as 0, which is not the oldest family's code 1, so the newer form
// of the query is the one allowed.
ULONG SystemVersionOf(VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DriverContext != NULL ? extension->DriverContext->Services.SystemVersion : 0;
}

// Builds the IRP, waits for it and frees it, so the block only has to stay valid during the call.
// The request starts at the device below, not at the top of the stack.
NTSTATUS QueryCapabilitiesBlock(PDEVICE_OBJECT device, PVOID block, BOOLEAN presetStatus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    if (lower == NULL) return STATUS_INVALID_PARAMETER;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // A driver-built PnP request starts as "not supported" so that a stack
    // where nobody answers does not read as success.
    if (presetStatus) irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // A newly allocated IRP has no current location for its sender, so the request is written for
    // the next driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = (PDEVICE_CAPABILITIES)block;
    NTSTATUS status = VORNUSB_SendIrpAndWait(lower, irp);
    IoFreeIrp(irp);
    return status;
}

}  // namespace

// Stops the completion at this point, which leaves the IRP with the waiting thread to free or
// complete. The context is the waiter's event.
NTSTATUS VORNUSB_SignalEventCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The event lives on this stack, so the function must not return before the routine has signalled
// it; the wait has no timeout. The result is taken from the IRP because IoCallDriver may only have
// said pending.
NTSTATUS VORNUSB_SendIrpAndWait(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, VORNUSB_SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

// The lower driver gets the same parameters. Afterwards the caller owns the IRP again and must
// complete it.
NTSTATUS VORNUSB_ForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return VORNUSB_SendIrpAndWait(lower, irp);
}

NTSTATUS VORNUSB_QueryCapabilities(PDEVICE_OBJECT device, PDEVICE_CAPABILITIES capabilities) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || capabilities == NULL) return STATUS_INVALID_PARAMETER;
    if (SystemVersionOf(extension) == VORNUSB_SYSTEM_VERSION_OLDEST) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(capabilities, sizeof *capabilities);
    capabilities->Size = sizeof *capabilities;
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    return QueryCapabilitiesBlock(device, capabilities, TRUE);
}

NTSTATUS VORNUSB_QueryCapabilities95(PDEVICE_OBJECT device, PVOID capabilities) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || capabilities == NULL) return STATUS_INVALID_PARAMETER;
    // The two query functions exclude each other by version, since each family expects its own
    // block layout.
    if (SystemVersionOf(extension) != VORNUSB_SYSTEM_VERSION_OLDEST) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(capabilities, VORNUSB_CAPABILITIES95_SIZE);
    USHORT *header = (USHORT *)capabilities;
    header[0] = (USHORT)VORNUSB_CAPABILITIES95_SIZE;  // Size
    header[1] = 1;                                    // Version
    return QueryCapabilitiesBlock(device, capabilities, FALSE);
}
