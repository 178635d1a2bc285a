// The response filter the data-IN completion runs while an AT command
// waits: it drops the command's echo, collects the answer up to its final
// result code and lets everything else through to the application. The
// answer fields change under the state spin lock, which the caller's
// arming and clean-up take too.
#include "serial/at/at_channel.h"

namespace {

const UCHAR kOk[] = {'O', 'K', '\r', '\n'};
const UCHAR kError[] = {'E', 'R', 'R', 'O', 'R', '\r', '\n'};

BOOLEAN StartsWith(const UCHAR *data, ULONG length, const UCHAR *text, ULONG textLength) {
    return length >= textLength && RtlCompareMemory(data, text, textLength) == textLength;
}

BOOLEAN EndsWith(const UCHAR *data, ULONG length, const UCHAR *text, ULONG textLength) {
    return length >= textLength && RtlCompareMemory(data + length - textLength, text, textLength) == textLength;
}

BOOLEAN StartsWithFinalResult(const UCHAR *data, ULONG length) {
    return StartsWith(data, length, kOk, sizeof kOk) || StartsWith(data, length, kError, sizeof kError);
}

ULONG SkipLineEnds(const UCHAR *data, ULONG length, ULONG from) {
    while (from < length && (data[from] == '\r' || data[from] == '\n')) ++from;
    return from;
}

// Whether the block (from *from on) belongs to the answer; *consumed tells
// whether it is kept from the application. The block is examined in place,
// never copied, so its length does not matter here.
BOOLEAN MatchBlock(VORNMODEM_SERIAL_STATE *state, const UCHAR *data, ULONG length, ULONG *from, BOOLEAN *consumed) {
    const ULONG at = SkipLineEnds(data, length, 0);
    const ULONG echoLength = state->AtEchoLength;
    if (echoLength != 0 && StartsWith(data + at, length - at, state->AtEcho, echoLength)) {
        state->AtEchoSeen = TRUE;
        // Modems often send the answer in the echo's own block.
        const ULONG rest = at + echoLength;
        const ULONG next = SkipLineEnds(data, length, rest);
        if (next < length && StartsWithFinalResult(data + next, length - next)) {
            *from = rest;
            return TRUE;
        }
        return FALSE;
    }
    if (state->AtEchoSeen && StartsWithFinalResult(data + at, length - at)) return TRUE;
    *consumed = FALSE;
    state->AtEchoSeen = FALSE;
    return FALSE;
}

// Appends to the answer; whether the answer is complete.
BOOLEAN StoreBlock(VORNMODEM_SERIAL_STATE *state, const UCHAR *data, ULONG length) {
    // What does not fit is lost, and still kept from the application.
    if (length > VORNMODEM_AT_BUFFER_SIZE - state->AtAnswerLength) return FALSE;
    RtlCopyMemory(state->AtAnswerBuffer + state->AtAnswerLength, data, length);
    state->AtAnswerLength += length;
    const BOOLEAN ok = EndsWith(state->AtAnswerBuffer, state->AtAnswerLength, kOk, sizeof kOk);
    if (!ok && !EndsWith(state->AtAnswerBuffer, state->AtAnswerLength, kError, sizeof kError)) return FALSE;
    // The result stays until the next command, whatever arrives after it.
    state->AtOk = ok;
    state->AtAnswerDone = TRUE;
    state->AtAnswerLength = 0;
    return TRUE;
}

}  // namespace

NTSTATUS VORNMODEM_FilterAtResponse(VORNMODEM_SERIAL_STATE *state, const UCHAR *data, ULONG length,
                                    BOOLEAN *consumed) {
    *consumed = FALSE;
    if (data == NULL || length == 0) return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    // Once the answer is in, what follows is the application's again.
    if (state->AtFilterArmed && !state->AtAnswerDone) {
        *consumed = TRUE;
        ULONG from = 0;
        BOOLEAN store = TRUE;
        if (state->EnableAtCmdFilter != 0 && state->AtAnswerLength == 0)
            store = MatchBlock(state, data, length, &from, consumed);
        if (store) {
            // Set under the lock: a command that has given up and cleared
            // its events must not see this answer.
            if (StoreBlock(state, data + from, length - from))
                KeSetEvent(&state->AtAnswerEvent, IO_NO_INCREMENT, FALSE);
            state->AtEchoSeen = FALSE;
        }
    }
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}
