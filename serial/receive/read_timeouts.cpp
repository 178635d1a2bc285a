// How a read that waits ends: the engine filled it (read-complete DPC), its
// total or interval time-out, or its cancel routine. Each drops its own
// reference; the completion code records which came first, so later ones
// finish with the same outcome.
#include "serial/receive/receive_path.h"

namespace {

VORNMODEM_SERIAL_STATE *StateOf(PVOID context) { return (VORNMODEM_SERIAL_STATE *)context; }

void Record(VORNMODEM_SERIAL_STATE *state, LONG code, NTSTATUS outcome) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->ReadCompletionCode = code;
    state->ReadOutcome = outcome;
    KeReleaseSpinLock(&state->StateLock, irql);
}

void Complete(VORNMODEM_SERIAL_STATE *state, VORNMODEM_SYNC_ROUTINE *sync, KIRQL cancelIrql, NTSTATUS status,
              ULONG references) {
    VORNMODEM_TryToCompleteCurrent(state, sync, cancelIrql, status, &state->CurrentReadIrp, &state->ReadQueue,
                                   &state->ReadIntervalTimer, &state->ReadTotalTimer, VORNMODEM_StartRead,
                                   VORNMODEM_GetNextIrp, references);
}

// A DPC's outcome recorded, then its reference dropped.
void FinishFromDpc(PVOID context, LONG code, VORNMODEM_SYNC_ROUTINE *sync, NTSTATUS status, ULONG reference) {
    VORNMODEM_SERIAL_STATE *state = StateOf(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Record(state, code, status);
    Complete(state, sync, irql, status, reference);
}

void Rearm(VORNMODEM_SERIAL_STATE *state) {
    LARGE_INTEGER due;
    due.QuadPart = *state->IntervalAmountInUse;
    KeSetTimer(&state->ReadIntervalTimer, due, &state->ReadIntervalTimeoutDpc);
}

}  // namespace

void VORNMODEM_ReadCompleteDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    FinishFromDpc(context, VORNMODEM_READ_COMPLETION_COMPLETE, NULL, STATUS_SUCCESS, VORNMODEM_REF_LOWER);
}

void VORNMODEM_CancelCurrentRead(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    Record(state, VORNMODEM_READ_COMPLETION_CANCEL, STATUS_CANCELLED);
    Complete(state, VORNMODEM_TakeReadFromEngine, irp->CancelIrql, STATUS_CANCELLED, VORNMODEM_REF_CANCEL);
}

void VORNMODEM_ReadTotalTimeoutDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    FinishFromDpc(context, VORNMODEM_READ_COMPLETION_TIMEOUT, VORNMODEM_TakeReadFromEngine, STATUS_TIMEOUT,
                  VORNMODEM_REF_TOTAL_TIMER);
}

void VORNMODEM_ReadIntervalTimeoutDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    VORNMODEM_SERIAL_STATE *state = StateOf(context);
    KIRQL irql, stateIrql;
    IoAcquireCancelSpinLock(&irql);
    KeAcquireSpinLock(&state->StateLock, &stateIrql);
    const LONG code = state->ReadCompletionCode;
    PIRP irp = state->CurrentReadIrp;
    // The marker first: a DPC told to do nothing, or one left over from a
    // read that no longer holds the interval reference, must not finish the
    // read that is current now.
    if (code == VORNMODEM_READ_COMPLETION_DONE_ELSEWHERE || irp == NULL ||
        (*VORNMODEM_ReferenceWord(state, &state->CurrentReadIrp) & VORNMODEM_REF_INTERVAL_TIMER) == 0) {
        KeReleaseSpinLock(&state->StateLock, stateIrql);
        IoReleaseCancelSpinLock(irql);
        return;
    }
    NTSTATUS status = STATUS_PENDING;
    if (code == VORNMODEM_READ_COMPLETION_TIMEOUT) {
        status = STATUS_TIMEOUT;
    } else if (code == VORNMODEM_READ_COMPLETION_COMPLETE) {
        status = STATUS_SUCCESS;
    } else if (code == VORNMODEM_READ_COMPLETION_CANCEL) {
        status = STATUS_CANCELLED;
    } else if (state->Extension->Gone) {
        state->ReadCompletionCode = VORNMODEM_READ_COMPLETION_CANCEL;
        state->ReadOutcome = status = STATUS_CANCELLED;
    } else if (state->EnableSurpriseRemovalHeuristics & VORNMODEM_SR_DEVICE_GONE) {
        state->ReadCompletionCode = VORNMODEM_READ_COMPLETION_CANCEL;
        state->ReadOutcome = status = STATUS_DELETE_PENDING;
    } else if (code == 0 && state->ReadCharsSinceIntervalCheck == 0) {
        // Nothing received yet: the interval starts with the first byte.
    } else if (state->ReadCharsSinceIntervalCheck != 0) {
        state->ReadCompletionCode = (LONG)state->ReadCharsSinceIntervalCheck;
        state->ReadCharsSinceIntervalCheck = 0;
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        state->LastReadTime = now.QuadPart;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (now.QuadPart - state->LastReadTime >= state->ReadIntervalTime) {
            // Recorded, so a read taken off the engine meanwhile ends so too.
            state->ReadCompletionCode = VORNMODEM_READ_COMPLETION_TIMEOUT;
            state->ReadOutcome = status = STATUS_TIMEOUT;
        }
    }
    KeReleaseSpinLock(&state->StateLock, stateIrql);
    if (status == STATUS_PENDING) {
        Rearm(state);
        IoReleaseCancelSpinLock(irql);
        return;
    }
    Complete(state, VORNMODEM_TakeReadFromEngine, irql, status, VORNMODEM_REF_INTERVAL_TIMER);
}
