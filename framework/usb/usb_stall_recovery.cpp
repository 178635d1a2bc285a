// The stall-recovering forms: a request that fails with a halted URB status
// is answered only after a clear-halt has gone to the device, from a worker
// thread that keeps the device (reference and in-flight count) until it is
// done.
#include "framework/usb/usb_request.h"

#include "framework/gate/io_count.h"
#include "framework/services/pool_tags.h"

namespace {

// The state bits of a USBD status.
constexpr ULONG kUsbdStateMask = 0xC0000000u;
constexpr ULONG kUsbdDeviceGone = 0x7000u;
constexpr ULONG kUsbdStallPid = 4u;

BOOLEAN NeedsRecovery(const VORNUSB_UNSTALL_REQUEST *request) {
    if ((((ULONG)request->Status.Status) & kUsbdStateMask) != kUsbdStateMask) return FALSE;
    const ULONG urbStatus = (ULONG)request->Urb->UrbHeader.Status;
    if ((urbStatus & ~kUsbdStateMask) == kUsbdDeviceGone) return FALSE;
    return (urbStatus & kUsbdStateMask) == kUsbdStateMask || (urbStatus & ~kUsbdStateMask) == kUsbdStallPid;
}

// Tells the caller and frees the record.
void Finish(VORNUSB_UNSTALL_REQUEST *request) {
    if (request->Mode == VORNUSB_UNSTALL_SIGNAL_WAIT_BLOCK) {
        VORNUSB_WAIT_BLOCK *waitBlock = (VORNUSB_WAIT_BLOCK *)request->WaitBlockOrContext;
        KeSetEvent(&waitBlock->Event, IO_NO_INCREMENT, FALSE);
    } else {
        IO_STATUS_BLOCK status = request->Status;
        request->Callback(request->DeviceObject, request->Urb, request->WaitBlockOrContext, &status, FALSE);
    }
    ExFreePool(request);
}

// *submitted tells whether the request record exists, so that the caller
// will be answered.
NTSTATUS SubmitRecovering(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback, PVOID context,
                          LONGLONG timeout, BOOLEAN *submitted) {
    *submitted = FALSE;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || urb == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_UNSTALL_REQUEST *request = (VORNUSB_UNSTALL_REQUEST *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNUSB_UNSTALL_REQUEST), VORNUSB_TAG_GENERAL);
    if (request == NULL) {
        urb->UrbHeader.Status = 0;
        if (callback != NULL) {
            IO_STATUS_BLOCK status;
            status.Status = STATUS_INSUFFICIENT_RESOURCES;
            status.Information = 0;
            callback(device, urb, context, &status, FALSE);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(request, sizeof *request);
    request->DeviceObject = device;
    request->Urb = urb;
    request->Mode = callback != NULL ? VORNUSB_UNSTALL_CALL_CALLBACK : VORNUSB_UNSTALL_SIGNAL_WAIT_BLOCK;
    request->Callback = callback;
    request->WaitBlockOrContext = context;
    // Held until the request is finished, by the completion callback or by
    // the recovery worker.
    VORNUSB_IncrementIoCount(extension);
    *submitted = TRUE;
    return VORNUSB_SubmitUrbAsync(device, urb, VORNUSB_UnStallRequestComplete, request, timeout);
}

}  // namespace

NTSTATUS VORNUSB_CallUSBD_UnStall_Async(PDEVICE_OBJECT device, PURB urb, VORNUSB_WAIT_BLOCK *waitBlock) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || waitBlock == NULL) return STATUS_INVALID_PARAMETER;
    BOOLEAN submitted;
    return SubmitRecovering(device, urb, NULL, waitBlock, extension->UrbTimeout, &submitted);
}

NTSTATUS VORNUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback,
                                              PVOID context) {
    if (callback == NULL && context == NULL) return STATUS_INVALID_PARAMETER;
    BOOLEAN submitted;
    return SubmitRecovering(device, urb, callback, context, VORNUSB_TIMED_URB_TIMEOUT, &submitted);
}

void VORNUSB_UnStallRequestComplete(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK status,
                                    BOOLEAN fromIrpCompletion) {
    VORNUSB_UNSTALL_REQUEST *request = (VORNUSB_UNSTALL_REQUEST *)context;
    PDEVICE_OBJECT owner = request->DeviceObject;
    if (request->Mode == VORNUSB_UNSTALL_SIGNAL_WAIT_BLOCK) {
        VORNUSB_WAIT_BLOCK *waitBlock = (VORNUSB_WAIT_BLOCK *)request->WaitBlockOrContext;
        waitBlock->Status = status->Status;
        waitBlock->Information = status->Information;
    }
    request->Status = *status;
    // A queued recovery carries the count on to its worker.
    if (VORNUSB_CheckStallAndComplete(request) != STATUS_PENDING)
        VORNUSB_DecrementIoCount(VORNUSB_ExtensionOf(owner));
}

NTSTATUS VORNUSB_CheckStallAndComplete(VORNUSB_UNSTALL_REQUEST *request) {
    if (NeedsRecovery(request)) {
        VORNUSB_UNSTALL_WORK_ITEM *item = (VORNUSB_UNSTALL_WORK_ITEM *)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(VORNUSB_UNSTALL_WORK_ITEM), VORNUSB_TAG_GENERAL);
        if (item != NULL) {
            RtlZeroMemory(item, sizeof *item);
            item->DeviceObject = request->DeviceObject;
            item->Request = request;
            ObReferenceObject(request->DeviceObject);
            ExInitializeWorkItem(&item->WorkItem, VORNUSB_ResetStalledPipeWorker, item);
            ExQueueWorkItem(&item->WorkItem, CriticalWorkQueue);
            return STATUS_PENDING;
        }
        // Without a work item the request is answered unrecovered.
    }
    Finish(request);
    return STATUS_SUCCESS;
}

void VORNUSB_ResetStalledPipeWorker(PVOID parameter) {
    VORNUSB_UNSTALL_WORK_ITEM *item = (VORNUSB_UNSTALL_WORK_ITEM *)parameter;
    PDEVICE_OBJECT device = item->DeviceObject;
    VORNUSB_UNSTALL_REQUEST *request = item->Request;
    ExFreePool(item);
    VORNUSB_UnStallEndpoint(device);
    Finish(request);
    VORNUSB_DecrementIoCount(VORNUSB_ExtensionOf(device));
    ObDereferenceObject(device);
}

NTSTATUS VORNUSB_CallUSBD_UnStall(PDEVICE_OBJECT device, PURB urb) {
    if (VORNUSB_ExtensionOf(device) == NULL || urb == NULL) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    VORNUSB_WAIT_BLOCK *waitBlock =
        (VORNUSB_WAIT_BLOCK *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNUSB_WAIT_BLOCK), VORNUSB_TAG_GENERAL);
    if (waitBlock == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    VORNUSB_InitializeWaitBlock(waitBlock, device);
    BOOLEAN submitted;
    NTSTATUS status =
        SubmitRecovering(device, urb, NULL, waitBlock, VORNUSB_ExtensionOf(device)->UrbTimeout, &submitted);
    // Without a record nothing was submitted and nothing will signal.
    if (submitted) status = VORNUSB_WaitForRequest(waitBlock);
    ExFreePool(waitBlock);
    return status;
}

NTSTATUS VORNUSB_UnStallEndpoint(PDEVICE_OBJECT device) {
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_FEATURE_REQUEST),
                                           VORNUSB_TAG_STRINGS);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_ENDPOINT_STALL;
    urb->UrbControlFeatureRequest.Index = 0x80;
    NTSTATUS status = VORNUSB_CallUSBD(device, urb);
    ExFreePool(urb);
    return status;
}
