// Reads served from the receive ring: the start routine of the read queue
// with the time-out modes, the copy out of the ring, the hand-over of a read
// that must wait to the receive engine and taking it back, and giving a read
// back after a copy made off the engine.
#include "serial/control/modem_status.h"
#include "serial/receive/receive_path.h"

namespace {

// The longest relative due time a timer takes, in milliseconds.
constexpr ULONGLONG kMaxTimeoutMs = 0x7FFFFFFFFFFFFFFFull / 10000;

// How one read may end, worked out once per read by ChooseMode. All flags off means the read waits
// until it is full, cancelled or the device goes, with no timer running.
struct ReadMode {
    BOOLEAN returnAtOnce = FALSE;
    BOOLEAN returnOnOne = FALSE;
    BOOLEAN cutToOne = FALSE;
    BOOLEAN total = FALSE;
    BOOLEAN interval = FALSE;
    LARGE_INTEGER totalDue = {};
};

// Works on a copy of the time-outs taken under the state spin lock, so a change made meanwhile
// cannot mix old and new values. Besides the returned mode it sets ReadIntervalTime and
// IntervalAmountInUse, which the interval DPC uses later.
ReadMode ChooseMode(VORNMODEM_SERIAL_STATE *state, ULONG needed) {
    ReadMode m;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const SERIAL_TIMEOUTS t = state->Timeouts;
    KeReleaseSpinLock(&state->StateLock, irql);
    ULONG multiplier = t.ReadTotalTimeoutMultiplier;
    // An interval of MAXULONG is a marker, not a time. With multiplier and constant both 0 the
    // read never waits; with a constant of MAXULONG no flag is set; otherwise the first byte ends
    // the read, and the total time-out bounds the wait.
    if (t.ReadIntervalTimeout == MAXULONG) {
        if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
            m.returnAtOnce = TRUE;
        } else if (t.ReadTotalTimeoutConstant != MAXULONG) {
            m.total = TRUE;
            m.returnOnOne = TRUE;
            if (multiplier == MAXULONG) {
                // MAXULONG here is a marker too: zeroed, it leaves the constant alone as the total
                // time, and the read is cut to one byte if it has to wait.
                multiplier = 0;
                m.cutToOne = TRUE;
            }
        }
    } else {
        m.total = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
        if (t.ReadIntervalTimeout != 0) {
            m.interval = TRUE;
            // Kept in 100 ns units, as the DPC compares it with a difference of system times. The
            // timer does not run for this long: it polls with the short or long amount chosen
            // next.
            state->ReadIntervalTime = (LONGLONG)t.ReadIntervalTimeout * 10000;
            state->IntervalAmountInUse = state->ReadIntervalTime < state->CutOverAmount ? &state->ShortIntervalAmount
                                                                                        : &state->LongIntervalAmount;
        }
    }
    if (m.total) {
        // Settings this large are as good as never reached: capped, not wrapped.
        const ULONG count = m.cutToOne ? 1 : needed;
        // Two 32-bit factors plus a 32-bit constant fit in 64 bits, so only the later scaling
        // needs the cap. Example: 100 bytes, multiplier 2 and constant 50 give 250 ms, a due time
        // of -2500000; negative means relative to now.
        ULONGLONG ms = (ULONGLONG)count * multiplier + t.ReadTotalTimeoutConstant;
        if (ms > kMaxTimeoutMs) ms = kMaxTimeoutMs;
        m.totalDue.QuadPart = -(LONGLONG)(ms * 10000);
    }
    return m;
}

// The word of reference bits for the current read. Each party that can end the read owns one bit
// and drops only that one.
ULONG_PTR *ReadReferences(VORNMODEM_SERIAL_STATE *state) {
    return VORNMODEM_ReferenceWord(state, &state->CurrentReadIrp);
}

// Takes the cancel spin lock itself, so it must not be called with that lock held.
BOOLEAN ReaderInFlight(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN inFlight = state->ReaderInFlight;
    IoReleaseCancelSpinLock(irql);
    return inFlight;
}

ULONG BytesInRing(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const ULONG held = VORNMODEM_RingBytesHeld(state->RxRing);
    KeReleaseSpinLock(&state->StateLock, irql);
    return held;
}

// The reader stopped for lack of room: a read that freed space restarts it.
void RestartIfRoom(VORNMODEM_SERIAL_STATE *state, ULONG held) {
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    // The in-flight test is repeated here because a caller's answer may be stale by now.
    if (protocol == NULL || protocol->CheckRxSpace == NULL || ReaderInFlight(state)) return;
    if (protocol->CheckRxSpace(state->DeviceObject, held) != STATUS_SUCCESS) return;
    if (protocol->RestartRxIrp != NULL) protocol->RestartRxIrp(state->DeviceObject);
}

// A read finished at once: the events a read reports, and the reader
// restarted when it may.
void FinishedAtOnce(VORNMODEM_SERIAL_STATE *state) {
    const BOOLEAN inFlight = ReaderInFlight(state);
    const ULONG held = BytesInRing(state);
    ULONG events = 0;
    if (held >= state->RingMark80) events |= SERIAL_EV_RX80FULL;
    if ((state->WaitMask & SERIAL_EV_RXFLAG) && state->PendingEventChars != 0) {
        // With bytes left, one pending event character is reported and counted off. An empty ring
        // can hold none, so the whole count is cleared without an event.
        if (held != 0) {
            InterlockedDecrement(&state->PendingEventChars);
            events |= SERIAL_EV_RXFLAG;
        } else {
            InterlockedExchange(&state->PendingEventChars, 0);
        }
    }
    if (events != 0) VORNMODEM_RaiseEvents(state, events, FALSE);
    if (!inFlight) RestartIfRoom(state, held);
}

}  // namespace

// Moves bytes from the ring to the current read until the read is full or the ring is empty. The
// copying runs without the state spin lock, so the caller must have the read off the engine;
// otherwise two copies could write to the same buffer.
ULONG VORNMODEM_CopyFromRing(VORNMODEM_SERIAL_STATE *state) {
    PIRP irp = state->CurrentReadIrp;
    VORNMODEM_RX_RING *ring = state->RxRing;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const ULONG needed = state->ReadCharsNeeded;
    KeReleaseSpinLock(&state->StateLock, irql);
    // Length minus what is still needed is what was delivered before, so a later call appends.
    // With length 64 and 24 needed, copying starts at offset 40.
    PUCHAR dest = (PUCHAR)irp->AssociatedIrp.SystemBuffer + (length - needed);
    ULONG copied = 0;
    while (copied < needed) {
        KeAcquireSpinLock(&state->StateLock, &irql);
        PUCHAR read = ring->ReadPointer;
        PUCHAR write = ring->WritePointer;
        KeReleaseSpinLock(&state->StateLock, irql);
        if (read == write) break;
        // Only the run up to the ring's end is taken when the data wraps. In a 100-byte ring with
        // read at 90 and write at 10, a read of 30 gets 10 bytes, then 10 from the start, and
        // still needs 10.
        ULONG n = (ULONG)(write < read ? ring->End - read : write - read);
        if (n > needed - copied) n = needed - copied;
        RtlCopyMemory(dest + copied, read, n);
        KeAcquireSpinLock(&state->StateLock, &irql);
        // A purge may have emptied the ring meanwhile: then nothing counts.
        if (ring->ReadPointer == read) {
            PUCHAR next = read + n;
            ring->ReadPointer = next == ring->End ? ring->Start : next;
            copied += n;
        }
        KeReleaseSpinLock(&state->StateLock, irql);
    }
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->ReadCharsNeeded -= copied;
    KeReleaseSpinLock(&state->StateLock, irql);
    irp->IoStatus.Information += copied;
    return copied;
}

// The caller holds the cancel and state spin locks. Returns FALSE, changing nothing, when the read
// needs no more bytes.
BOOLEAN VORNMODEM_HandReadToEngine(VORNMODEM_SERIAL_STATE *state) {
    if (state->ReadCharsNeeded == 0) return FALSE;
    PIRP irp = state->CurrentReadIrp;
    // The bytes already delivered serve as the starting code. At 0 the interval DPC just rearms
    // until data comes; at 12, say, it measures the gap from LastReadTime straight away.
    state->ReadCompletionCode = (LONG)irp->IoStatus.Information;
    state->ReadCharsSinceIntervalCheck = 0;
    state->ReadWithEngine = TRUE;
    *ReadReferences(state) |= VORNMODEM_REF_LOWER | VORNMODEM_REF_CANCEL;
    IoSetCancelRoutine(irp, VORNMODEM_CancelCurrentRead);
    return TRUE;
}

// Runs under the synchronisation spin lock; the engine hands reads over
// under the state spin lock, so that is taken as well.
BOOLEAN VORNMODEM_TakeReadFromEngine(void *context) {
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    // If the flag is already clear, someone is copying into the read. The lower reference then
    // stays, keeping the read alive until GiveReadBack drops it.
    if (state->ReadWithEngine) {
        state->ReadWithEngine = FALSE;
        *ReadReferences(state) &= ~(ULONG_PTR)VORNMODEM_REF_LOWER;
    }
    KeReleaseSpinLock(&state->StateLock, irql);
    return FALSE;
}

// Takes the cancel spin lock before the state spin lock, the same order as StartRead and the
// interval DPC; reversing it could deadlock.
void VORNMODEM_GiveReadBack(VORNMODEM_SERIAL_STATE *state) {
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&state->StateLock, &irql);
    PIRP irp = state->CurrentReadIrp;
    const LONG code = state->ReadCompletionCode;
    if (irp == NULL) {
        KeReleaseSpinLock(&state->StateLock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    // Cancelled or timed out while off the engine: nobody else would
    // finish it, so it ends here with that outcome.
    if (code == VORNMODEM_READ_COMPLETION_CANCEL || code == VORNMODEM_READ_COMPLETION_TIMEOUT || irp->Cancel) {
        const NTSTATUS outcome = code == VORNMODEM_READ_COMPLETION_CANCEL || code == VORNMODEM_READ_COMPLETION_TIMEOUT
                                     ? state->ReadOutcome
                                     : STATUS_CANCELLED;
        KeReleaseSpinLock(&state->StateLock, irql);
        // No routine to take the read off the engine is needed, as it is off already. The lower
        // reference dropped here is the one TakeReadFromEngine left in place.
        VORNMODEM_TryToCompleteCurrent(state, NULL, cancelIrql, outcome, &state->CurrentReadIrp, &state->ReadQueue,
                                       &state->ReadIntervalTimer, &state->ReadTotalTimer, VORNMODEM_StartRead,
                                       VORNMODEM_GetNextIrp, VORNMODEM_REF_LOWER);
        return;
    }
    const BOOLEAN full = state->ReadCharsNeeded == 0;
    // Set under the same locks as the outcome check, so no time-out or cancel can fall between the
    // two. A full read stays off the engine and keeps its lower reference for the read-complete
    // DPC.
    if (!full) state->ReadWithEngine = TRUE;
    KeReleaseSpinLock(&state->StateLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (full) KeInsertQueueDpc(&state->ReadCompleteDpc, NULL, NULL);
}

// Serves reads from the ring one after another until one has to wait or the queue is empty. The
// result is that of the first read alone, whatever became of those after it.
NTSTATUS VORNMODEM_StartRead(VORNMODEM_SERIAL_STATE *state) {
    BOOLEAN first = TRUE;
    NTSTATUS firstStatus = STATUS_SUCCESS;
    PIRP irp = state->CurrentReadIrp;
    while (irp != NULL) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        KIRQL irql, stateIrql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        state->ReadCharsNeeded = stack->Parameters.Read.Length;
        KeReleaseSpinLock(&state->StateLock, irql);
        const ReadMode mode = ChooseMode(state, stack->Parameters.Read.Length);
        KeAcquireSpinLock(&state->StateLock, &irql);
        // Cleared before the copy, so a transfer that completes during or after it is noticed at
        // the hand-over. Cleared later, its bytes could sit in the ring while the read waits.
        state->DataArrived = FALSE;
        KeReleaseSpinLock(&state->StateLock, irql);
        VORNMODEM_CopyFromRing(state);

        NTSTATUS status = STATUS_SUCCESS;
        const BOOLEAN done = mode.returnAtOnce || state->ReadCharsNeeded == 0 ||
                             (mode.returnOnOne && irp->IoStatus.Information != 0);
        if (done) {
            FinishedAtOnce(state);
        } else {
            KeAcquireSpinLock(&state->StateLock, &irql);
            *ReadReferences(state) = 0;
            KeReleaseSpinLock(&state->StateLock, irql);
            IoAcquireCancelSpinLock(&irql);
            // Tested under the cancel spin lock, which is held until the cancel routine is set, so
            // a cancel is either seen here or runs that routine.
            if (irp->Cancel) {
                status = STATUS_CANCELLED;
            } else if (state->Extension->Gone) {
                status = STATUS_DELETE_PENDING;
            } else {
                KeAcquireSpinLock(&state->StateLock, &stateIrql);
                if (mode.cutToOne) {
                    // Both values change together because CopyFromRing takes their difference as
                    // its offset. Nothing has been delivered in this mode, so the byte goes to
                    // offset 0.
                    state->ReadCharsNeeded = 1;
                    stack->Parameters.Read.Length = 1;
                }
                VORNMODEM_HandReadToEngine(state);
                if (mode.total) {
                    *ReadReferences(state) |= VORNMODEM_REF_TOTAL_TIMER;
                    // The timer's DPC needs the cancel spin lock first, so even a due time that
                    // has passed cannot end the read before its set-up is complete.
                    KeSetTimer(&state->ReadTotalTimer, mode.totalDue, &state->ReadTotalTimeoutDpc);
                }
                if (mode.interval) {
                    *ReadReferences(state) |= VORNMODEM_REF_INTERVAL_TIMER;
                    LARGE_INTEGER now;
                    KeQuerySystemTime(&now);
                    state->LastReadTime = now.QuadPart;
                    LARGE_INTEGER due;
                    due.QuadPart = *state->IntervalAmountInUse;
                    KeSetTimer(&state->ReadIntervalTimer, due, &state->ReadIntervalTimeoutDpc);
                }
                // Marked before the locks are released, since the read may be completed by another
                // path right after that.
                if (first) IoMarkIrpPending(irp);
                // Data came in while the read was being copied: check again
                // below with the read off the engine.
                const BOOLEAN arrived = state->DataArrived;
                // Off the engine, the read's buffer belongs to this routine until GiveReadBack,
                // even if a time-out or cancel comes in between.
                if (arrived) state->ReadWithEngine = FALSE;
                KeReleaseSpinLock(&state->StateLock, stateIrql);
                IoReleaseCancelSpinLock(irql);
                // A read that must wait has drained the ring, hence 0 bytes held.
                if (!ReaderInFlight(state)) RestartIfRoom(state, 0);
                if (arrived) {
                    VORNMODEM_CopyFromRing(state);
                    VORNMODEM_GiveReadBack(state);
                }
                // The read may have been completed by now, so irp is not touched again.
                return first ? STATUS_PENDING : firstStatus;
            }
            IoReleaseCancelSpinLock(irql);
            irp->IoStatus.Information = 0;
        }
        irp->IoStatus.Status = status;
        if (first) firstStatus = status;
        first = FALSE;
        VORNMODEM_GetNextIrp(state, &state->CurrentReadIrp, &state->ReadQueue, &irp, TRUE);
    }
    return firstStatus;
}
