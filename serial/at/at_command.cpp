// One AT command call: the checks that keep it alone on the OUT pipe, the
// command and echo copies, the transmission wait with its abort, the wait
// for the final result code, and the clean-up that leaves the channel idle.
#include "serial/at/at_channel.h"

#include "serial/receive/receive_path.h"
#include "serial/write/write_path.h"

namespace {

const char kWaitLabel[] = "VORNMODEM_SendAtCmd: Transmit phase.";
constexpr LONGLONG kRelativeMs = -10000;  // 100-ns units per millisecond, relative

// An application write or immediate character on the OUT pipe would be
// caught by the abort of a command that does not go out.
BOOLEAN OutPipeInUse(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN inUse =
        state->CurrentWriteIrp != NULL || !IsListEmpty(&state->WriteQueue) || state->ImmediateCharsInFlight != 0;
    IoReleaseCancelSpinLock(irql);
    return inUse;
}

void PrepareChannel(VORNMODEM_SERIAL_STATE *state, ULONG length, const UCHAR *command) {
    KeClearEvent(&state->AtTransmitDoneEvent);
    KeClearEvent(&state->AtAnswerEvent);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (length != 0) RtlCopyMemory(state->AtEcho, command, length);
    state->AtEcho[length] = 0;
    state->AtEchoLength = length;
    state->AtEchoSeen = FALSE;
    state->AtAnswerLength = 0;
    state->AtAnswerDone = FALSE;
    state->AtOk = FALSE;
    KeReleaseSpinLock(&state->StateLock, irql);
}

// Disarms the filter and empties the channel; whether the answer was "OK".
BOOLEAN CloseChannel(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const BOOLEAN ok = state->AtOk;
    state->AtFilterArmed = FALSE;
    state->AtAnswerLength = 0;
    RtlZeroMemory(state->AtEcho, sizeof state->AtEcho);
    state->AtEchoLength = 0;
    state->AtEchoSeen = FALSE;
    KeReleaseSpinLock(&state->StateLock, irql);
    return ok;
}

NTSTATUS WaitMs(KEVENT *event, ULONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = kRelativeMs * (LONGLONG)ms;
    return VORNMODEM_WaitForEvent(event, &due, NULL, kWaitLabel);
}

// The transmission, then the answer.
NTSTATUS AwaitResult(VORNMODEM_SERIAL_STATE *state, ULONG answerMs) {
    if (WaitMs(&state->AtTransmitDoneEvent, VORNMODEM_AT_TRANSMIT_TIMEOUT_MS) != STATUS_SUCCESS) {
        // Without the pipe (the port closed or stopped meanwhile) the
        // transfer alone is ended; the IRP stays until it is back.
        if (!NT_SUCCESS(VORNMODEM_AbortWritePipe(state->Extension))) IoCancelIrp(state->AtCommandIrp);
        // The aborted transfer comes back before its buffer goes.
        VORNMODEM_WaitForEvent(&state->AtTransmitDoneEvent, NULL, NULL, kWaitLabel);
        KeClearEvent(&state->AtTransmitDoneEvent);
        CloseChannel(state);
        return STATUS_IO_TIMEOUT;
    }
    KeClearEvent(&state->AtTransmitDoneEvent);
    WaitMs(&state->AtAnswerEvent, answerMs);
    return CloseChannel(state) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS RunCommand(VORNMODEM_SERIAL_STATE *state, ULONG length, const UCHAR *command, ULONG timeoutMs) {
    const ULONG answerMs = timeoutMs != 0 ? timeoutMs : state->AtCmdTimeOutInMs;
    // The command with its CR, and room behind it for the padded form.
    const ULONG wire = length + 1;
    const ULONG size = wire + VORNMODEM_PaddedLength(wire);
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (length != 0) RtlCopyMemory(buffer, command, length);
    buffer[length] = '\r';
    state->AtCommandBuffer = buffer;
    PrepareChannel(state, length, command);
    NTSTATUS status = VORNMODEM_SubmitAtCmd(state, wire);
    if (NT_SUCCESS(status)) {
        status = AwaitResult(state, answerMs);
        VORNMODEM_FreeAtCmdRequest(state);
    } else {
        CloseChannel(state);
    }
    state->AtCommandBuffer = NULL;
    ExFreePool(buffer);
    return status;
}

}  // namespace

NTSTATUS VORNMODEM_SendAtCmd(PDEVICE_OBJECT device, ULONG length, const UCHAR *command, ULONG timeoutMs) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_INVALID_PARAMETER;
    // The echo copy holds the command with its NUL; 0xFFFFFFFF is refused
    // with the rest.
    if (length >= VORNMODEM_AT_BUFFER_SIZE || (length != 0 && command == NULL)) return STATUS_INVALID_PARAMETER;
    if (InterlockedCompareExchange(&state->AtBusy, 1, 0) != 0) return STATUS_DEVICE_BUSY;
    // Removal waits for the call: it works on the serial state until it returns.
    NTSTATUS status = STATUS_DELETE_PENDING;
    if (VORNUSB_IncrementIoCount(extension) > 0) {
        status = OutPipeInUse(state) ? STATUS_DEVICE_BUSY : RunCommand(state, length, command, timeoutMs);
        VORNUSB_DecrementIoCount(extension);
    }
    InterlockedExchange(&state->AtBusy, 0);
    return status;
}
