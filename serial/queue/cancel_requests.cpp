// Cancelling: one request through its own cancel routine, a whole queue with
// its current request, and every request of the port (close, cleanup,
// surprise removal, power-down to sleep).
#include "serial/queue/serial_queues.h"
#include "serial/write/write_path.h"

BOOLEAN VORNMODEM_CancelOneIrp(PIRP irp, KIRQL *cancelIrql) {
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    irp->Cancel = TRUE;
    irp->CancelIrql = *cancelIrql;
    if (routine == NULL) return FALSE;
    // The routine releases the cancel spin lock.
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    IoAcquireCancelSpinLock(cancelIrql);
    return TRUE;
}

void VORNMODEM_CancelQueue(PDEVICE_OBJECT device, PLIST_ENTRY queue, PIRP *current) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(queue)) {
        PLIST_ENTRY entry = RemoveTailList(queue);
        // The queued cancel routine unlinks the entry again; pointing at
        // itself it stays whole for that.
        InitializeListHead(entry);
        VORNMODEM_CancelOneIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), &irql);
    }
    if (*current != NULL)
        VORNMODEM_CancelOneIrp(*current, &irql);
    else if (state != NULL && queue == &state->ReadQueue)
        state->ReadCompletionCode = VORNMODEM_READ_COMPLETION_CANCEL;
    IoReleaseCancelSpinLock(irql);
}

void VORNMODEM_CancelAllIrps(VORNMODEM_SERIAL_STATE *state) {
    PDEVICE_OBJECT device = state->DeviceObject;
    VORNMODEM_CancelQueue(device, &state->WriteQueue, &state->CurrentWriteIrp);
    VORNMODEM_CancelQueue(device, &state->ReadQueue, &state->CurrentReadIrp);
    VORNMODEM_CancelQueue(device, &state->PurgeQueue, &state->CurrentPurgeIrp);
    VORNMODEM_CancelQueue(device, &state->MaskQueue, &state->CurrentMaskIrp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (state->CurrentWaitIrp != NULL) VORNMODEM_CancelOneIrp(state->CurrentWaitIrp, &irql);
    if (state->WriteResetIrp != NULL && VORNMODEM_IsStallClassUrbStatus(state->LastWriteUrbStatus))
        VORNMODEM_CancelOneIrp(state->WriteResetIrp, &irql);
    IoReleaseCancelSpinLock(irql);
}
