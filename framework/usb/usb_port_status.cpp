// The port-status query: IOCTL_INTERNAL_USB_GET_PORT_STATUS in an IRP of the
// framework's own, without time-out, deferral or in-flight counting.
#include "framework/usb/usb_request.h"

namespace {

// Sends one port-status IRP and blocks until its outcome reaches a wait block on the caller's
// stack. Failures before the send are signalled through that same block, so the waiter has a
// single path whether or not an IRP went down. Status is stored before the event is set, because
// the waiter may return and its stack frame vanish right afterwards.
void SignalEarly(VORNUSB_WAIT_BLOCK *waitBlock, NTSTATUS status) {
    waitBlock->Status = status;
    waitBlock->Information = 0;
    KeSetEvent(&waitBlock->Event, IO_NO_INCREMENT, FALSE);
}

// No timer is armed on this path, so the single reference falls from 1 to 0 and the request is
// freed here. The callback receives a NULL URB, left so by the zeroed allocation.
NTSTATUS PortStatusComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    VORNUSB_ASYNC_REQUEST *request = (VORNUSB_ASYNC_REQUEST *)context;
    KeCancelTimer(&request->Timer);
    request->Callback(request->DeviceObject, request->Urb, request->CallbackContext, &irp->IoStatus, TRUE);
    if (InterlockedDecrement(&request->References) == 0) VORNUSB_FreeAsyncRequest(irp, request);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SubmitPortStatusAsync(PDEVICE_OBJECT device, PULONG portStatus, VORNUSB_WAIT_BLOCK *waitBlock) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    if (extension->Gone || lower == NULL) {
        SignalEarly(waitBlock, STATUS_DEVICE_BUSY);
        return;
    }
    PIRP irp = NULL;
    VORNUSB_ASYNC_REQUEST *request = NULL;
    NTSTATUS status = VORNUSB_AllocateAsyncRequest(lower, &irp, &request);
    if (!NT_SUCCESS(status)) {
        SignalEarly(waitBlock, status);
        return;
    }
    // Moves to the extra stack location reserved by the allocation, which lets the completion
    // routine receive our device object.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The lower driver writes the result through this pointer, so it must stay valid until the
    // wait ends.
    next->Parameters.Others.Argument1 = portStatus;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    next->DeviceObject = lower;
    IoSetCompletionRoutine(irp, PortStatusComplete, request, TRUE, TRUE, TRUE);
    request->DeviceObject = device;
    request->Callback = VORNUSB_SyncRequestComplete;
    request->CallbackContext = waitBlock;
    // Initialised though never set, because the completion routine cancels it unconditionally.
    KeInitializeTimer(&request->Timer);
    request->References = 1;
    // The return value can be dropped: completion delivers the final status to the wait block.
    IoCallDriver(lower, irp);
}

}  // namespace

NTSTATUS VORNUSB_GetPortStatus(PDEVICE_OBJECT device, PULONG portStatus) {
    if (VORNUSB_ExtensionOf(device) == NULL || portStatus == NULL) return STATUS_INVALID_PARAMETER;
    // The wait block lives on this stack: nothing may be sent that we
    // cannot wait for.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    VORNUSB_WAIT_BLOCK waitBlock;
    VORNUSB_InitializeWaitBlock(&waitBlock, device);
    SubmitPortStatusAsync(device, portStatus, &waitBlock);
    return VORNUSB_WaitForRequest(&waitBlock);
}
