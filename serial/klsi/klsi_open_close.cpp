// First open and last close of a KLSI port: the modem-status poll, the
// line-settings resync that makes the chip take the port's rate, DTR
// raised and dropped on the chips that have it, and the receive buffer of
// two packets. PASSIVE_LEVEL, under the open/close serialisation.
#include "serial/klsi/klsi_protocol.h"

#include "serial/control/modem_status.h"

namespace {

constexpr ULONG kResyncRate = 9600;
constexpr ULONG kResyncAlternate = 19200;
// A chip left at this rate is brought to 9600 at open.
constexpr ULONG kRaisedFromRate = 1200;

NTSTATUS SendLineSettingsNow(VORNMODEM_SERIAL_STATE *state) {
    PUCHAR line = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, VORNMODEM_KLSI_LINE_LENGTH, VORNUSB_TAG_STRINGS);
    if (line == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    VORNMODEM_KlsiFillLineSettings(state, line);
    const NTSTATUS status =
        VORNMODEM_VendorOutRequest(state, VORNMODEM_KLSI_SET_LINE, 0, line, VORNMODEM_KLSI_LINE_LENGTH);
    ExFreePool(line);
    return status;
}

void SetRate(VORNMODEM_SERIAL_STATE *state, ULONG rate) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->BaudRate = rate;
    KeReleaseSpinLock(&state->StateLock, irql);
}

void SetDtr(VORNMODEM_SERIAL_STATE *state, BOOLEAN on) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (on)
        state->ModemControl |= VORNMODEM_MCR_DTR;
    else
        state->ModemControl &= ~VORNMODEM_MCR_DTR;
    KeReleaseSpinLock(&state->StateLock, irql);
}

NTSTATUS AllocateReceiveBuffer(VORNMODEM_SERIAL_STATE *state, VORNMODEM_KLSI_CONTEXT *context) {
    const ULONG packet = state->InPipe != NULL ? state->InPipe->MaximumPacketSize : 0;
    if (packet == 0) return STATUS_INVALID_PARAMETER;
    const ULONG size = 2 * packet;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    PUCHAR old = (PUCHAR)InterlockedExchangePointer((PVOID volatile *)&state->InTransferBuffer, buffer);
    if (old != NULL) ExFreePool(old);
    context->RxBufferLength = size;
    return STATUS_SUCCESS;
}

}  // namespace

// The chip only takes a rate when it changes, so the port's rate is sent
// after a different one.
NTSTATUS VORNMODEM_KlsiResyncLineSettings(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (state->BaudRate == kRaisedFromRate) state->BaudRate = kResyncRate;
    const ULONG rate = state->BaudRate;
    state->BaudRate = rate == kResyncRate ? kResyncAlternate : kResyncRate;
    KeReleaseSpinLock(&state->StateLock, irql);
    const NTSTATUS status = SendLineSettingsNow(state);
    // The port keeps its own rate even when the chip could not be told.
    SetRate(state, rate);
    if (!NT_SUCCESS(status)) return status;
    return SendLineSettingsNow(state);
}

NTSTATUS VORNMODEM_KlsiOpenPort(PDEVICE_OBJECT device, ULONG) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    VORNMODEM_KLSI_CONTEXT *context = state != NULL ? VORNMODEM_KlsiContextOf(state) : NULL;
    if (context == NULL) return STATUS_NO_SUCH_DEVICE;
    context->RxBufferLength = 0;
    const BOOLEAN polling = VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(state->Extension));
    if (polling) {
        const NTSTATUS status = VORNMODEM_StartModemStatusPoll(state->Extension);
        if (!NT_SUCCESS(status)) return status;
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        state->PollEnabled = 1;
        IoReleaseCancelSpinLock(irql);
    }
    NTSTATUS status = VORNMODEM_KlsiResyncLineSettings(state);
    if (NT_SUCCESS(status) && context->ProtocolByte >= 2) {
        SetDtr(state, TRUE);
        status = VORNMODEM_KlsiSendControlLines(state, NULL);
    }
    if (NT_SUCCESS(status)) status = AllocateReceiveBuffer(state, context);
    // A failed open gets no close, so the poll must not outlive it.
    if (!NT_SUCCESS(status) && polling) VORNMODEM_StopModemStatusPoll(device);
    return status;
}

void VORNMODEM_KlsiClosePort(PDEVICE_OBJECT device, ULONG) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    VORNMODEM_KLSI_CONTEXT *context = state != NULL ? VORNMODEM_KlsiContextOf(state) : NULL;
    if (context == NULL) return;
    if (VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(state->Extension))) VORNMODEM_StopModemStatusPoll(device);
    if (context->ProtocolByte >= 2) {
        SetDtr(state, FALSE);
        VORNMODEM_KlsiSendControlLines(state, NULL);
    }
}
