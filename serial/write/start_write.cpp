// Starting writes one after another: the write total time-out, the checks
// that finish a write at once, the first chunk, the next write with the
// flushes queued between writes, and the transmit-empty event.
#include "serial/control/modem_status.h"
#include "serial/write/write_path.h"

namespace {

// The longest relative due time a timer takes, in milliseconds.
constexpr ULONGLONG kMaxTimeoutMs = 0x7FFFFFFFFFFFFFFFull / 10000;

// Clears the new write's reference word and tells whether a total time-out
// applies, with its relative due time. The product of two 32-bit settings in
// 100-ns units can pass what a due time holds; such a time-out is as good as
// never reached, so it is capped rather than wrapped into a short one.
BOOLEAN PrepareWrite(VORNMODEM_SERIAL_STATE *state, ULONG length, LARGE_INTEGER *due) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const SERIAL_TIMEOUTS timeouts = state->Timeouts;
    state->WriteReferences = 0;
    KeReleaseSpinLock(&state->StateLock, irql);
    if (timeouts.WriteTotalTimeoutMultiplier == 0 && timeouts.WriteTotalTimeoutConstant == 0) return FALSE;
    ULONGLONG ms = (ULONGLONG)timeouts.WriteTotalTimeoutMultiplier * length + timeouts.WriteTotalTimeoutConstant;
    if (ms > kMaxTimeoutMs) ms = kMaxTimeoutMs;
    due->QuadPart = -(LONGLONG)(ms * 10000);
    return TRUE;
}

// Why the current write cannot go out, or STATUS_SUCCESS. Cancel spin lock held.
NTSTATUS RefusalOf(VORNMODEM_SERIAL_STATE *state, PIRP irp) {
    if (irp->Cancel) return STATUS_CANCELLED;
    if (state->Extension->Gone) return STATUS_DELETE_PENDING;
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    if (state->Extension->NotStarted) return STATUS_CANCELLED;
    if (state->OutPipe == NULL && (protocol == NULL || protocol->TxFormat == NULL)) return STATUS_CANCELLED;
    return STATUS_SUCCESS;
}

void AddReference(VORNMODEM_SERIAL_STATE *state, ULONG reference) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->WriteReferences |= reference;
    KeReleaseSpinLock(&state->StateLock, irql);
}

}  // namespace

NTSTATUS VORNMODEM_StartWrite(VORNMODEM_SERIAL_STATE *state) {
    BOOLEAN first = TRUE;
    NTSTATUS firstStatus = STATUS_SUCCESS;
    PIRP irp = state->CurrentWriteIrp;
    while (irp != NULL) {
        const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        LARGE_INTEGER due;
        const BOOLEAN timed = PrepareWrite(state, length, &due);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        NTSTATUS status = RefusalOf(state, irp);
        if (NT_SUCCESS(status)) {
            if (first) IoMarkIrpPending(irp);
            if (timed) {
                KeSetTimer(&state->WriteTotalTimer, due, &state->WriteTotalTimeoutDpc);
                AddReference(state, VORNMODEM_REF_TOTAL_TIMER);
            }
            state->WriteTimedOut = FALSE;
            status = VORNMODEM_SendWrite(state, irql);
            return first ? status : firstStatus;
        }
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        if (first) firstStatus = status;
        first = FALSE;
        VORNMODEM_GetNextWrite(state, &state->CurrentWriteIrp, &state->WriteQueue, &irp, TRUE);
    }
    return firstStatus;
}

NTSTATUS VORNMODEM_SendWrite(VORNMODEM_SERIAL_STATE *state, KIRQL cancelIrql) {
    PIRP irp = state->CurrentWriteIrp;
    state->WriteTotal = state->WriteRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    state->WriteData = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    // A write that ended early leaves no zero-length packet owed to this one.
    state->ZeroLengthPending = FALSE;
    AddReference(state, VORNMODEM_REF_LOWER);
    state->TransmitStarted = TRUE;
    IoReleaseCancelSpinLock(cancelIrql);
    PDEVICE_OBJECT device = state->DeviceObject;
    NTSTATUS status = VORNMODEM_BuildWriteUrb(device, irp, state->WriteUrb, state->WriteData, state->WriteRemaining);
    // The protocol's format owns the IRP now.
    if (status == STATUS_MORE_PROCESSING_REQUIRED) return STATUS_PENDING;
    if (!NT_SUCCESS(status)) {
        // As a chunk that failed: nothing was written.
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        KeInsertQueueDpc(&state->WriteCompleteDpc, NULL, NULL);
        return STATUS_PENDING;
    }
    IoCallDriver(state->Extension->LowerDeviceObject, irp);
    return STATUS_PENDING;
}

void VORNMODEM_GetNextWrite(VORNMODEM_SERIAL_STATE *state, PIRP *current, PLIST_ENTRY queue, PIRP *next,
                            BOOLEAN completeOld) {
    PIRP found = NULL;
    for (;;) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        PIRP old = *current;
        if (old != NULL) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(old);
            if (stack->MajorFunction == IRP_MJ_WRITE) state->TxCharsQueued -= stack->Parameters.Write.Length;
        }
        IoReleaseCancelSpinLock(irql);
        PIRP head = NULL;
        VORNMODEM_GetNextIrp(state, current, queue, &head, completeOld);
        if (head == NULL) break;
        if (IoGetCurrentIrpStackLocation(head)->MajorFunction == IRP_MJ_WRITE) {
            found = head;
            break;
        }
        // A flush: every write queued before it is done. The next round
        // completes it.
        head->IoStatus.Status = STATUS_SUCCESS;
        head->IoStatus.Information = 0;
        completeOld = TRUE;
    }
    *next = found;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    VORNUSB_CallWithSpinLock(&state->SyncLock, VORNMODEM_CheckTransmitEmpty, state);
    IoReleaseCancelSpinLock(irql);
}

BOOLEAN VORNMODEM_CheckTransmitEmpty(void *context) {
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    if ((state->WaitMask & SERIAL_EV_TXEMPTY) && state->TransmitStarted && state->ImmediateCharsInFlight == 0 &&
        state->CurrentWriteIrp == NULL && IsListEmpty(&state->WriteQueue))
        VORNMODEM_RaiseEvents(state, SERIAL_EV_TXEMPTY, TRUE);
    state->TransmitStarted = FALSE;
    return FALSE;
}

NTSTATUS VORNMODEM_StartFlush(VORNMODEM_SERIAL_STATE *state) {
    // Nothing was queued before it: done at once.
    PIRP flush = state->CurrentWriteIrp;
    flush->IoStatus.Status = STATUS_SUCCESS;
    flush->IoStatus.Information = 0;
    PIRP next = NULL;
    VORNMODEM_GetNextWrite(state, &state->CurrentWriteIrp, &state->WriteQueue, &next, TRUE);
    if (next != NULL) VORNMODEM_StartWrite(state);
    return STATUS_SUCCESS;
}
