// The OUT-pipe reset: the serial state's own request on its own IRP, sent
// at once below DISPATCH_LEVEL and from a work item above. One reset at a
// time; a deferred one holds a device reference until its completion. A
// reset goes on with the current write unless it was asked for alone.
#include "serial/write/write_path.h"

namespace {

void PrepareResetIrp(VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state, USBD_PIPE_HANDLE pipe) {
    VORNMODEM_PreparePipeReset(state, state->WriteResetIrp, state->WriteResetUrb, pipe,
                               VORNMODEM_ResetWritePipeComplete, extension);
}

// The reset ends here without reaching the stack.
NTSTATUS FailAtOnce(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    VORNMODEM_ResetWritePipeComplete(((VORNMODEM_SERIAL_STATE *)extension->FunctionContext)->DeviceObject, irp,
                                     extension);
    return status;
}

// `alone`: no write goes on after this reset. Marked only once the reset
// is claimed, so a reset already out for a write keeps going on with it.
NTSTATUS RequestReset(VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN *completionRuns, BOOLEAN alone) {
    *completionRuns = FALSE;
    VORNMODEM_SERIAL_STATE *state =
        extension != NULL ? (VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
    // Read once: the reader's kill (a close or a power-down on another
    // processor) clears the pipe while a write's completion asks for a reset.
    const USBD_PIPE_INFORMATION *pipe = state != NULL ? state->OutPipe : NULL;
    if (pipe == NULL) return STATUS_INVALID_PARAMETER;
    if (InterlockedIncrement(&state->PipeResetBusy) != 1) {
        InterlockedDecrement(&state->PipeResetBusy);
        return STATUS_UNSUCCESSFUL;
    }
    *completionRuns = TRUE;
    if (alone) state->StartTimeReset = TRUE;
    // Teardown waits until the reset is back.
    KeClearEvent(&state->ResetRefsGoneEvent);
    PrepareResetIrp(extension, state, pipe->PipeHandle);
    PIRP irp = state->WriteResetIrp;
    PDEVICE_OBJECT device = state->DeviceObject;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return IoCallDriver(extension->LowerDeviceObject, irp);

    VORNUSB_CALL_DRIVER_WORK_ITEM *record = (VORNUSB_CALL_DRIVER_WORK_ITEM *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNUSB_CALL_DRIVER_WORK_ITEM), VORNUSB_TAG_GENERAL);
    if (record == NULL) return FailAtOnce(extension, irp, STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = ObReferenceObjectByPointer(device, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePool(record);
        return FailAtOnce(extension, irp, status);
    }
    // Counted before the item is queued: the reset may be back before
    // ExQueueWorkItem returns, and its completion drops what is counted.
    InterlockedIncrement(&state->DeferredResetRefs);
    RtlZeroMemory(record, sizeof *record);
    record->DeviceObject = device;
    record->Irp = irp;
    ExInitializeWorkItem(&record->WorkItem, VORNUSB_CallDriverWorkRoutine, record);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS VORNMODEM_RequestWritePipeReset(VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN *completionRuns) {
    return RequestReset(extension, completionRuns, FALSE);
}

NTSTATUS VORNMODEM_ResetWritePipeAlone(VORNUSB_DEVICE_EXTENSION *extension) {
    BOOLEAN completionRuns;
    return RequestReset(extension, &completionRuns, TRUE);
}

NTSTATUS VORNMODEM_ResetWritePipe(VORNUSB_DEVICE_EXTENSION *extension) {
    BOOLEAN completionRuns;
    return VORNMODEM_RequestWritePipeReset(extension, &completionRuns);
}

// The driver's own IRP: it never completes past this routine.
NTSTATUS VORNMODEM_ResetWritePipeComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    (void)irp;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)extension->FunctionContext;
    PDEVICE_OBJECT self = state->DeviceObject;
    // Whatever the reset's own result: a stalled write ends with its error
    // and the bytes sent before the stall.
    if (state->StartTimeReset)
        state->StartTimeReset = FALSE;
    else
        VORNMODEM_ProcessWriteCompletion(self, state->CurrentWriteIrp, state);
    InterlockedDecrement(&state->PipeResetBusy);
    BOOLEAN referenced = FALSE;
    if (state->DeferredResetRefs > 0) {
        InterlockedDecrement(&state->DeferredResetRefs);
        referenced = TRUE;
    }
    // The last touch of the serial state: teardown may free it from here on.
    KeSetEvent(&state->ResetRefsGoneEvent, IO_NO_INCREMENT, FALSE);
    if (referenced) ObDereferenceObject(self);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
