// The IN-pipe reset the reader asks for before a submission (at the first
// open, and after a stall or transaction error): the serial state's own
// request on its own IRP, sent at once at low IRQL and from a work item
// above; its completion sends the transfer that waited for it.
#include "serial/receive/receive_path.h"

namespace {

void PrepareResetIrp(VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state) {
    VORNMODEM_PreparePipeReset(state, state->ReaderResetIrp, state->ReaderResetUrb, state->InPipe->PipeHandle,
                               VORNMODEM_ResetRxPipeComplete, extension);
}

NTSTATUS FailAtOnce(VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state, NTSTATUS status) {
    PIRP irp = state->ReaderResetIrp;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    VORNMODEM_ResetRxPipeComplete(state->DeviceObject, irp, extension);
    return status;
}

}  // namespace

NTSTATUS VORNMODEM_ResetRxPipe(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)extension->FunctionContext;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN busy = state->ReaderResetInProgress;
    state->ReaderResetInProgress = TRUE;
    IoReleaseCancelSpinLock(irql);
    if (busy) return STATUS_CANCELLED;
    state->DataInCompletion = VORNMODEM_RxComplete;
    PrepareResetIrp(extension, state);
    PIRP irp = state->ReaderResetIrp;
    PDEVICE_OBJECT device = state->DeviceObject;
    if (KeGetCurrentIrql() <= APC_LEVEL) {
        NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
        // Cancelled with the transfer it waited for already sent: that went.
        if (status == STATUS_CANCELLED && state->InIrpInLowerDriver) status = STATUS_SUCCESS;
        return status;
    }
    VORNUSB_CALL_DRIVER_WORK_ITEM *record = (VORNUSB_CALL_DRIVER_WORK_ITEM *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNUSB_CALL_DRIVER_WORK_ITEM), VORNUSB_TAG_GENERAL);
    if (record == NULL) return FailAtOnce(extension, state, STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = ObReferenceObjectByPointer(device, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePool(record);
        return FailAtOnce(extension, state, status);
    }
    // The queued item needs the device until the reset is back.
    state->ReaderResetHoldsDevice = TRUE;
    RtlZeroMemory(record, sizeof *record);
    record->DeviceObject = device;
    record->Irp = irp;
    ExInitializeWorkItem(&record->WorkItem, VORNUSB_CallDriverWorkRoutine, record);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
}

// The driver's own IRP: it never completes past this routine.
NTSTATUS VORNMODEM_ResetRxPipeComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)extension->FunctionContext;
    PDEVICE_OBJECT self = state->DeviceObject;
    const BOOLEAN referenced = state->ReaderResetHoldsDevice;
    state->ReaderResetHoldsDevice = FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    state->ReaderResetInProgress = FALSE;
    IoReleaseCancelSpinLock(irql);
    const NTSTATUS status = irp->IoStatus.Status;
    if (NT_ERROR(status) && status != STATUS_CANCELLED) {
        const ULONG urbStatus = (ULONG)state->ReaderResetUrb->UrbHeader.Status;
        if (urbStatus != (ULONG)USBD_STATUS_DEV_NOT_RESPONDING && urbStatus != (ULONG)USBD_STATUS_DEVICE_GONE)
            state->ReaderFlags |= VORNMODEM_READER_RESET_BEFORE_START;
        VORNMODEM_ReleaseReader(state);
    } else {
        VORNMODEM_SendRxIrp(extension, state->DataInCompletion);
    }
    if (referenced) ObDereferenceObject(self);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
