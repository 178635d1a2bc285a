// Queueing a request or starting it, taking the next one, and the cancel
// routine of queued requests. The cancel spin lock guards the queues and the
// current slots.
#include "serial/queue/serial_queues.h"

namespace {

// What a request adds to the characters queued for transmission.
ULONG TransmitLength(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 0;
}

PIRP IrpOfEntry(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

}  // namespace

NTSTATUS VORNMODEM_StartOrQueue(VORNMODEM_SERIAL_STATE *state, PIRP irp, PLIST_ENTRY queue, PIRP *current,
                                VORNMODEM_START_ROUTINE *start) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const ULONG length = TransmitLength(irp);
    state->TxCharsQueued += length;
    if (IsListEmpty(queue) && *current == NULL) {
        *current = irp;
        IoReleaseCancelSpinLock(irql);
        return start(state);
    }
    if (irp->Cancel) {
        state->TxCharsQueued -= length;
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, VORNMODEM_CancelQueuedIrp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

void VORNMODEM_GetNextIrp(VORNMODEM_SERIAL_STATE *state, PIRP *current, PLIST_ENTRY queue, PIRP *next,
                          BOOLEAN completeOld) {
    (void)state;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP old = *current;
    PIRP head = NULL;
    if (!IsListEmpty(queue)) {
        PLIST_ENTRY entry = RemoveHeadList(queue);
        // An unlinked entry points at itself, so a later unlink finds it whole.
        InitializeListHead(entry);
        head = IrpOfEntry(entry);
        IoSetCancelRoutine(head, NULL);
    }
    *current = head;
    *next = head;
    IoReleaseCancelSpinLock(irql);
    if (completeOld && old != NULL) IoCompleteRequest(old, IO_SERIAL_INCREMENT);
}

void VORNMODEM_CancelQueuedIrp(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    // The queue-wide cancel may have unlinked it already; it then points at
    // itself and this unlink changes nothing.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    if (state != NULL) state->TxCharsQueued -= TransmitLength(irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}
