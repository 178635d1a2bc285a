// A child's IRP_MJ_INTERNAL_DEVICE_CONTROL entry: the sorted table of
// internal control codes, the two private requests (re-enumerate, copy the
// configuration descriptor) and the copy into a child's buffer that the
// descriptor replies share.
#include "bus/urbs/child_urbs.h"

#include "bus/power/bus_power.h"

namespace {

// Routes a child's internal control codes to handlers through a table, and completes the IRP
// unless the handler has passed it on. A handler reports that through its BOOLEAN: it stays TRUE
// for requests answered on the spot and is set to FALSE before the IRP goes to another driver. The
// two helpers at the end serve the replies: one copies data into the child's buffer or MDL, the
// other writes the outcome into the URB header.
NTSTATUS Succeed(VORNUSB_DEVICE_EXTENSION *, PIRP, PIO_STACK_LOCATION, BOOLEAN *) { return STATUS_SUCCESS; }

// A child's own cycle-port, port enable and the unused private codes.
NTSTATUS Refuse(VORNUSB_DEVICE_EXTENSION *, PIRP, PIO_STACK_LOCATION, BOOLEAN *) { return STATUS_INVALID_PARAMETER; }

}  // namespace

// Keep the rows in order of their control codes. The row count is a separate constant that must
// grow with the table; if it were larger than the list, the rest would be zeroed rows with a null
// handler.
const VORNBUS_IOCTL_ROW VORNBUS_INTERNAL_IOCTL_TABLE[VORNBUS_INTERNAL_IOCTL_ROWS] = {
    {IOCTL_INTERNAL_USB_SUBMIT_URB, VORNBUS_FilterChildUrb},
    {IOCTL_INTERNAL_USB_RESET_PORT, Succeed},
    {IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_GET_PORT_STATUS, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_ENABLE_PORT, Refuse},
    {IOCTL_INTERNAL_USB_GET_HUB_COUNT, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_CYCLE_PORT, Refuse},
    {IOCTL_INTERNAL_USB_GET_HUB_NAME, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, VORNBUS_ChildIdleNotification},
    {IOCTL_INTERNAL_USB_GET_BUS_INFO, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_GET_BUSGUIDINFO, VORNBUS_ChildForwardInternal},
    {IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, VORNBUS_ChildForwardInternal},
    {VORNBUS_IOCTL_CYCLE_PORT, VORNBUS_ChildCyclePort},
    {VORNBUS_IOCTL_GET_CONFIG_DESCRIPTOR, VORNBUS_ChildGetConfigDescriptor},
    {VORNBUS_IOCTL_PRIVATE_3, Refuse},
    {VORNBUS_IOCTL_PRIVATE_4, Refuse},
    {VORNBUS_IOCTL_PRIVATE_5, Refuse},
};

NTSTATUS VORNBUS_ChildDispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *child = VORNUSB_ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const VORNBUS_IOCTL_ROW *row = VORNBUS_FindIoctlRow(VORNBUS_INTERNAL_IOCTL_TABLE, VORNBUS_INTERNAL_IOCTL_ROWS,
                                                        stack->Parameters.DeviceIoControl.IoControlCode);
    // A code without a row is forwarded and not refused, so blocking a request takes an explicit
    // Refuse row.
    VORNBUS_IOCTL_HANDLER *handler = row != NULL ? row->Handler : VORNBUS_ChildForwardInternal;
    BOOLEAN complete = TRUE;
    NTSTATUS status = handler(child, irp, stack, &complete);
    // Once a handler has given the IRP away, it may already be completed and freed, so it must not
    // be touched after this point.
    if (!complete) return status;
    // Only the status is set here; a handler that returns data has to fill in IoStatus.Information
    // itself.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS VORNBUS_ChildCyclePort(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(stack);
    // This return comes before complete is cleared, so the dispatcher still completes the IRP.
    if (child == NULL || child->PhysicalDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
    *complete = FALSE;
    // Copying the stack location first keeps the other parameters; then the private code is
    // replaced by the public one, which the driver below understands. A child that sends the
    // public code itself is refused by the table.
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_CYCLE_PORT;
    return IoCallDriver(child->PhysicalDeviceObject, irp);
}

NTSTATUS VORNBUS_ChildGetConfigDescriptor(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                          BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(complete);
    // Cleared first so that the early returns report no bytes.
    irp->IoStatus.Information = 0;
    VORNBUS_FUNCTION *function = child != NULL ? VORNBUS_FunctionOfChild(child) : NULL;
    if (function == NULL || function->InterfaceNode == NULL || function->InterfaceNode->Configuration == NULL)
        return STATUS_INVALID_PARAMETER;
    PUSB_CONFIGURATION_DESCRIPTOR source = function->InterfaceNode->Configuration->Descriptor;
    if (source == NULL) return STATUS_INVALID_PARAMETER;
    ULONG copied = 0;
    // The source is the parent's full configuration descriptor, not the reduced one that
    // VORNBUS_BuildChildConfigDescriptor makes. The system buffer is the destination, so no MDL is
    // needed.
    NTSTATUS status = VORNBUS_CopyToChildBuffer(irp->AssociatedIrp.SystemBuffer, NULL,
                                                stack->Parameters.DeviceIoControl.OutputBufferLength, &copied, source,
                                                source->wTotalLength);
    irp->IoStatus.Information = copied;
    return status;
}

NTSTATUS VORNBUS_CopyToChildBuffer(PVOID buffer, PMDL mdl, ULONG bufferLength, PULONG information, const void *source,
                                   ULONG sourceLength) {
    *information = 0;
    // A buffer that is too small is not an error: 9 bytes of room for a 32-byte source give 9
    // bytes and STATUS_SUCCESS. The caller learns of the cut only from *information.
    const ULONG count = bufferLength < sourceLength ? bufferLength : sourceLength;
    if (buffer != NULL) {
        RtlCopyMemory(buffer, source, count);
        *information = count;
        return STATUS_SUCCESS;
    }
    // With neither buffer nor MDL, a length of 0 is a valid request for nothing; any other length
    // has nowhere to go.
    if (mdl == NULL) return bufferLength != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    // A transfer MDL describes pages its sender has locked already; they
    // are only mapped here.
    PVOID address = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (address == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The MDL may describe less than the stated length, so the smaller one wins: with a count of
    // 32 and an MDL of 18 bytes, 18 are copied.
    const ULONG room = MmGetMdlByteCount(mdl) < count ? MmGetMdlByteCount(mdl) : count;
    RtlCopyMemory(address, source, room);
    *information = room;
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_FinishUrb(PURB urb, NTSTATUS status, USBD_STATUS failure) {
    // STATUS_PENDING has to be tested first, because NT_SUCCESS accepts it too and the block would
    // be marked as finished.
    if (status == STATUS_PENDING)
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
    else
        urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : failure;
    return status;
}
