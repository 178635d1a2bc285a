// Finishing the current request of a queue exactly once: every holder drops
// its reference bit, and whoever drops the last one completes the request
// and starts the next.
#include "serial/queue/serial_queues.h"

namespace {

void DropReferences(VORNMODEM_SERIAL_STATE *state, PIRP *current, ULONG references) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    *VORNMODEM_ReferenceWord(state, current) &= ~(ULONG_PTR)references;
    KeReleaseSpinLock(&state->StateLock, irql);
}

ULONG_PTR References(VORNMODEM_SERIAL_STATE *state, PIRP *current) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const ULONG_PTR word = *VORNMODEM_ReferenceWord(state, current);
    KeReleaseSpinLock(&state->StateLock, irql);
    return word;
}

// On the oldest systems an interval DPC that cannot be taken off the timer
// queue is told to do nothing, so the request completes now.
void SettleIntervalReference(VORNMODEM_SERIAL_STATE *state, PIRP *current) {
    const ULONG version = VORNMODEM_SystemVersionOf(state->Extension);
    if (version < 1 || version > 3) return;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    ULONG_PTR *word = VORNMODEM_ReferenceWord(state, current);
    const ULONG interval = state->Timeouts.ReadIntervalTimeout;
    if (*word == VORNMODEM_REF_INTERVAL_TIMER && interval != 0 && interval != MAXULONG) {
        state->ReadCompletionCode = VORNMODEM_READ_COMPLETION_DONE_ELSEWHERE;
        *word &= ~(ULONG_PTR)VORNMODEM_REF_INTERVAL_TIMER;
    }
    KeReleaseSpinLock(&state->StateLock, irql);
}

}  // namespace

void VORNMODEM_TryToCompleteCurrent(VORNMODEM_SERIAL_STATE *state, VORNMODEM_SYNC_ROUTINE *sync, KIRQL cancelIrql,
                                    NTSTATUS status, PIRP *current, PLIST_ENTRY queue, PKTIMER intervalTimer,
                                    PKTIMER totalTimer, VORNMODEM_START_ROUTINE *start,
                                    VORNMODEM_GET_NEXT_ROUTINE *getNext, ULONG references) {
    PIRP irp = *current;
    if (irp == NULL) {
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    DropReferences(state, current, references);
    // Takes the request back from the receive engine.
    if (sync != NULL) VORNUSB_CallWithSpinLock(&state->SyncLock, sync, state);
    if (irp->CancelRoutine != NULL) {
        DropReferences(state, current, VORNMODEM_REF_CANCEL);
        IoSetCancelRoutine(irp, NULL);
    }
    if (intervalTimer != NULL && KeCancelTimer(intervalTimer))
        DropReferences(state, current, VORNMODEM_REF_INTERVAL_TIMER);
    if (totalTimer != NULL && KeCancelTimer(totalTimer)) DropReferences(state, current, VORNMODEM_REF_TOTAL_TIMER);
    SettleIntervalReference(state, current);
    if (References(state, current) != 0) {
        // Whoever drops the last reference completes it.
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    irp->IoStatus.Status = status;
    if (status == STATUS_CANCELLED) irp->IoStatus.Information = 0;
    if (getNext != NULL) {
        IoReleaseCancelSpinLock(cancelIrql);
        PIRP next = NULL;
        getNext(state, current, queue, &next, TRUE);
        if (next != NULL && start != NULL) start(state);
        return;
    }
    *current = NULL;
    IoReleaseCancelSpinLock(cancelIrql);
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}
