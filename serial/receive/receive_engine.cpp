// The receive engine: stores received data into the ring with the data
// mask, NUL stripping, the escape character and event-character counting,
// reports an overrun, feeds a read that waits, and raises the receive
// events. Runs in the data-IN completion at DISPATCH_LEVEL.
#include "serial/control/modem_status.h"
#include "serial/receive/receive_path.h"

namespace {

struct Chunk {
    ULONG consumed = 0;   // input bytes taken
    ULONG stored = 0;     // bytes written at the write pointer
    BOOLEAN escape = FALSE;  // the chunk ends with the escape character
};

// Scans up to `room` input bytes into `out`. Writing never passes reading
// (bytes are only dropped before the escape ends the chunk), so data that
// already lies in the ring is rewritten in place safely.
Chunk Scan(VORNMODEM_SERIAL_STATE *state, const UCHAR *in, ULONG left, PUCHAR out, ULONG room, ULONG *events) {
    Chunk c;
    const UCHAR mask = state->DataMask;
    const BOOLEAN strip = (state->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
    const BOOLEAN flag = (state->WaitMask & SERIAL_EV_RXFLAG) != 0;
    const UCHAR escape = state->EscapeChar;
    while (c.consumed < left && c.stored < room) {
        const UCHAR b = (UCHAR)(in[c.consumed++] & mask);
        if (b == 0 && strip) continue;
        if (flag && b == state->Chars.EventChar) {
            InterlockedIncrement(&state->PendingEventChars);
            *events |= SERIAL_EV_RXFLAG;
        }
        out[c.stored++] = b;
        if (escape != 0 && b == escape) {
            c.escape = TRUE;
            break;
        }
    }
    return c;
}

void ReplaceLastStored(VORNMODEM_SERIAL_STATE *state, UCHAR with) {
    VORNMODEM_RX_RING *ring = state->RxRing;
    if (ring->ReadPointer == ring->WritePointer) return;
    PUCHAR last = ring->WritePointer == ring->Start ? ring->End - 1 : ring->WritePointer - 1;
    *last = with;
}

}  // namespace

ULONG VORNMODEM_StoreRxData(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length) {
    VORNMODEM_RX_RING *ring = state->RxRing;
    state->PerfStats.ReceivedCount += length;
    ULONG events = 0;
    BOOLEAN overrun = FALSE;
    const UCHAR *in = data;
    ULONG left = length;
    while (left != 0 && !overrun) {
        KIRQL irql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        const ULONG room = VORNMODEM_RingContiguousRoom(ring);
        PUCHAR at = ring->WritePointer;
        PUCHAR roomEnd = at + room;
        KeReleaseSpinLock(&state->StateLock, irql);
        if (room == 0) {
            overrun = TRUE;
            break;
        }
        Chunk c;
        const BOOLEAN fast = state->DataMask == 0xFF && !(state->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) &&
                             !(state->WaitMask & SERIAL_EV_RXFLAG) && state->EscapeChar == 0;
        if (fast) {
            c.consumed = c.stored = left < room ? left : room;
            // A transfer made straight into the ring is there already.
            if (in != at) RtlMoveMemory(at, in, c.stored);
        } else {
            c = Scan(state, in, left, at, room, &events);
        }
        in += c.consumed;
        left -= c.consumed;
        if (c.escape) {
            // The 0 behind the escape character. When the received bytes lie
            // in the ring right there, the rest moves up by one first.
            PUCHAR zero = at + c.stored;
            const BOOLEAN inPlace = in == zero;
            if (zero < roomEnd && (!inPlace || in + left < roomEnd)) {
                if (inPlace && left != 0) RtlMoveMemory((PUCHAR)in + 1, in, left);
                if (inPlace) ++in;
                *zero = 0;
                ++c.stored;
            } else {
                --c.stored;
                overrun = TRUE;
            }
        }
        KeAcquireSpinLock(&state->StateLock, &irql);
        PUCHAR next = at + c.stored;
        ring->WritePointer = next >= ring->End ? ring->Start : next;
        KeReleaseSpinLock(&state->StateLock, irql);
        if (c.stored != 0) events |= SERIAL_EV_RXCHAR;
        if (left != 0 && c.consumed == 0 && !c.escape) overrun = TRUE;
    }
    if (left != 0) overrun = TRUE;

    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->ReadCharsSinceIntervalCheck += length;
    const BOOLEAN take = state->ReadWithEngine;
    state->ReadWithEngine = FALSE;
    KeReleaseSpinLock(&state->StateLock, irql);
    if (take) {
        VORNMODEM_CopyFromRing(state);
        VORNMODEM_GiveReadBack(state);
    }

    KeAcquireSpinLock(&state->StateLock, &irql);
    ULONG held = VORNMODEM_RingBytesHeld(ring);
    if (overrun) {
        ++state->PerfStats.BufferOverrunErrorCount;
        state->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
        if (state->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) ReplaceLastStored(state, state->Chars.ErrorChar);
    }
    const BOOLEAN abort = overrun && (state->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) != 0;
    KeReleaseSpinLock(&state->StateLock, irql);
    if (held >= state->RingMark80) events |= SERIAL_EV_RX80FULL;
    if (events & SERIAL_EV_RXFLAG) InterlockedDecrement(&state->PendingEventChars);
    if (events != 0) VORNMODEM_RaiseEvents(state, events, FALSE);
    if (abort) KeInsertQueueDpc(&state->ErrorAbortDpc, NULL, NULL);
    return state->RingSize - held - 1;
}
