// The asynchronous core: one driver-owned IRP per URB, an optional time-out
// timer whose DPC cancels it, and a reference count shared by the completion
// routine and the DPC so that whichever finishes last frees the request.
#include "framework/usb/usb_request.h"

#include "framework/gate/io_count.h"
#include "framework/services/pool_tags.h"

namespace {

// Carries a URB from submission to its callback. At PASSIVE_LEVEL the request is sent directly;
// above it, a work item takes it to a worker that uses the same send routine. After the send, the
// completion routine runs the callback, while an armed timer's DPC only cancels the IRP. Both then
// drop a reference, and the last one frees the IRP and the request and gives back the in-flight
// count. That count is taken once per request, at queueing or just before the send.
constexpr ULONG kIrpTag = 0x20707249u;  // "Irp "

// Reports a request that never reached the lower driver. The URB status is zeroed so that no stale
// USB error is read from it; the reason for the failure is in the status block alone.
void FailEarly(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback, PVOID context, NTSTATUS status) {
    IO_STATUS_BLOCK iosb;
    iosb.Status = status;
    iosb.Information = 0;
    urb->UrbHeader.Status = 0;
    callback(device, urb, context, &iosb, FALSE);
}

// Steps 3 to 7 of a submission, shared by the direct and the deferred path.
// On an early failure nothing is left allocated and *sent is FALSE.
NTSTATUS SendNow(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback, PVOID context,
                 LONGLONG timeout, BOOLEAN countIt, BOOLEAN *sent) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    *sent = FALSE;
    if (extension->Gone) return STATUS_DEVICE_BUSY;
    PDEVICE_OBJECT lower = extension->LowerDeviceObject;
    if (lower == NULL) return STATUS_DEVICE_BUSY;

    PIRP irp = NULL;
    VORNUSB_ASYNC_REQUEST *request = NULL;
    NTSTATUS status = VORNUSB_AllocateAsyncRequest(lower, &irp, &request);
    if (!NT_SUCCESS(status)) return status;

    // Our own stack location first, so the completion routine is told the
    // device; the next one is the lower driver's.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->DeviceObject = lower;
    IoSetCompletionRoutine(irp, VORNUSB_AsyncRequestComplete, request, TRUE, TRUE, TRUE);

    request->DeviceObject = device;
    request->Urb = urb;
    request->Callback = callback;
    request->CallbackContext = context;
    KeInitializeTimer(&request->Timer);
    request->References = 1;
    if (timeout > 0) {
        KeInitializeDpc(&request->TimeoutDpc, VORNUSB_AsyncRequestTimeoutDpc, irp);
        // Set before the timer starts, since the DPC may run at once and drops one reference
        // itself.
        request->References = 2;
        LARGE_INTEGER due;
        // A negative due time is relative to now. A timeout of 100000 (10 ms) is raised to the
        // minimum, giving -500000, or 50 ms; 8000000 passes unchanged.
        due.QuadPart = -(timeout < VORNUSB_MIN_URB_TIMEOUT ? VORNUSB_MIN_URB_TIMEOUT : timeout);
        KeSetTimer(&request->Timer, due, &request->TimeoutDpc);
    }
    // Must come before IoCallDriver: the IRP can complete inside that call, and the completion
    // gives the count back. A deferred request passes FALSE because it was counted when queued.
    if (countIt) VORNUSB_IncrementIoCount(extension);
    *sent = TRUE;
    // Once this call is made the IRP and the request may already be freed, so neither is touched
    // again.
    return IoCallDriver(lower, irp);
}

void DropReference(VORNUSB_ASYNC_REQUEST *request, PIRP irp) {
    if (InterlockedDecrement(&request->References) != 0) return;
    // The extension is fetched first because the request holding the device pointer is freed next.
    // The count is dropped last, so removal waiting on it cannot finish while the request still
    // exists.
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(request->DeviceObject);
    VORNUSB_FreeAsyncRequest(irp, request);
    VORNUSB_DecrementIoCount(extension);
}

}  // namespace

NTSTATUS VORNUSB_AllocateAsyncRequest(PDEVICE_OBJECT lower, PIRP *irp, VORNUSB_ASYNC_REQUEST **request) {
    *irp = NULL;
    *request = NULL;
    // One location more than the lower stack needs, for our own device: a lower StackSize of 4
    // gives 5.
    const CCHAR stackSize = (CCHAR)(lower->StackSize + 1);
    const USHORT irpSize = IoSizeOfIrp(stackSize);
    PIRP newIrp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, irpSize, kIrpTag);
    VORNUSB_ASYNC_REQUEST *newRequest =
        (VORNUSB_ASYNC_REQUEST *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNUSB_ASYNC_REQUEST), VORNUSB_TAG_GENERAL);
    // Both allocations are tried before either is checked, so whichever one succeeded has to be
    // released.
    if (newIrp == NULL || newRequest == NULL) {
        if (newIrp != NULL) ExFreePool(newIrp);
        if (newRequest != NULL) ExFreePool(newRequest);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(newIrp, irpSize);
    RtlZeroMemory(newRequest, sizeof *newRequest);
    IoInitializeIrp(newIrp, irpSize, stackSize);
    *irp = newIrp;
    *request = newRequest;
    return STATUS_SUCCESS;
}

// The IRP is plain pool set up by IoInitializeIrp, hence ExFreePool and not IoFreeIrp.
void VORNUSB_FreeAsyncRequest(PIRP irp, VORNUSB_ASYNC_REQUEST *request) {
    ExFreePool(irp);
    ExFreePool(request);
}

NTSTATUS VORNUSB_SubmitUrbAsync(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback, PVOID context,
                                LONGLONG timeout) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || callback == NULL || urb == NULL) return STATUS_INVALID_PARAMETER;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        VORNUSB_DEFERRED_SUBMIT *item = (VORNUSB_DEFERRED_SUBMIT *)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(VORNUSB_DEFERRED_SUBMIT), VORNUSB_TAG_GENERAL);
        if (item == NULL) {
            FailEarly(device, urb, callback, context, STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Keeps the device object alive until the worker has run; the worker releases it as its
        // last step.
        NTSTATUS status = ObReferenceObjectByPointer(device, 0, NULL, KernelMode);
        if (!NT_SUCCESS(status)) {
            ExFreePool(item);
            FailEarly(device, urb, callback, context, status);
            return status;
        }
        RtlZeroMemory(item, sizeof *item);
        item->DeviceObject = device;
        item->Urb = urb;
        item->Callback = callback;
        item->CallbackContext = context;
        item->Timeout = timeout;
        ExInitializeWorkItem(&item->WorkItem, VORNUSB_DeferredSubmitWorker, item);
        // Counted before queueing, because the worker may run and give the count back before this
        // function returns.
        VORNUSB_IncrementIoCount(extension);
        ExQueueWorkItem(&item->WorkItem, CriticalWorkQueue);
        return STATUS_PENDING;
    }

    BOOLEAN sent;
    NTSTATUS status = SendNow(device, urb, callback, context, timeout, TRUE, &sent);
    // An unsent request gets its callback from here, before the submission returns. Once sent, the
    // callback belongs to the completion routine, even if IoCallDriver returns an error.
    if (!sent) FailEarly(device, urb, callback, context, status);
    return status;
}

void VORNUSB_DeferredSubmitWorker(PVOID parameter) {
    VORNUSB_DEFERRED_SUBMIT *item = (VORNUSB_DEFERRED_SUBMIT *)parameter;
    PDEVICE_OBJECT device = item->DeviceObject;
    // The count taken when the item was queued stands for the request.
    BOOLEAN sent;
    NTSTATUS status = SendNow(device, item->Urb, item->Callback, item->CallbackContext, item->Timeout, FALSE, &sent);
    if (!sent) {
        FailEarly(device, item->Urb, item->Callback, item->CallbackContext, status);
        // Nothing was sent, so no completion will give back the count taken at queueing. It is
        // released only after the callback has run.
        VORNUSB_DecrementIoCount(VORNUSB_ExtensionOf(device));
    }
    ExFreePool(item);
    ObDereferenceObject(device);
}

NTSTATUS VORNUSB_AsyncRequestComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    VORNUSB_ASYNC_REQUEST *request = (VORNUSB_ASYNC_REQUEST *)context;
    // Taking the timer off the queue means its DPC will not run: its
    // reference is ours to drop.
    if (KeCancelTimer(&request->Timer)) InterlockedDecrement(&request->References);
    // An expired timer reads as signalled, while one cancelled in time does not. A cancelled IRP
    // is therefore reported as a time-out only when the timer fired; a cancel from elsewhere keeps
    // STATUS_CANCELLED.
    if (irp->IoStatus.Status == STATUS_CANCELLED && KeReadStateTimer(&request->Timer))
        irp->IoStatus.Status = STATUS_IO_TIMEOUT;
    request->Callback(request->DeviceObject, request->Urb, request->CallbackContext, &irp->IoStatus, TRUE);
    DropReference(request, irp);
    // Stops the I/O manager from touching the IRP, which is already freed or will be by the DPC.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VORNUSB_AsyncRequestTimeoutDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {
    PIRP irp = (PIRP)deferredContext;
    VORNUSB_ASYNC_REQUEST *request = CONTAINING_RECORD(dpc, VORNUSB_ASYNC_REQUEST, TimeoutDpc);
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(request->DeviceObject);
    // Only with a debugger attached: without one a breakpoint stops the system.
    if (extension->BreakOnUrbTimeout != 0 && !KD_DEBUGGER_NOT_PRESENT) DbgBreakPoint();
    // Cancelling may run the completion routine inside this call. The DPC's own reference keeps
    // the IRP and the request valid until the drop below.
    IoCancelIrp(irp);
    DropReference(request, irp);
}
