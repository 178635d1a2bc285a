// The rate and line control of the diagnostic port: checked against the
// port's published properties and kept in the serial state; nothing is sent
// to the device.
#include "diag/diag.h"

#include "serial/ioctl/default_handlers.h"

namespace {

// The stop-bits code's SERIAL_STOPBITS_* bit, 0 for none.
ULONG StopBitsToSettableStopParity(ULONG stopBits) {
    switch (stopBits) {
        case STOP_BIT_1: return SERIAL_STOPBITS_10;
        case STOP_BITS_1_5: return SERIAL_STOPBITS_15;
        case STOP_BITS_2: return SERIAL_STOPBITS_20;
        default: return 0;
    }
}

// Only the stop-bits part of SettableStopParity names stop bits.
constexpr ULONG kSettableStopBits = 0x0007;

}  // namespace

NTSTATUS VORNDIAG_IoctlSetBaudRate(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    (void)complete;
    if (VORNMODEM_InputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = *(const ULONG *)VORNMODEM_RequestBuffer(irp);
    NTSTATUS status = VORNMODEM_ValidateBaudRate(rate, VORNDIAG_COMMPROP_TEMPLATE.MaxBaud,
                                                 VORNDIAG_COMMPROP_TEMPLATE.SettableBaud);
    if (!NT_SUCCESS(status)) return status;
    // Stored whoever completes the request: GET_BAUD_RATE must return what
    // was accepted.
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->BaudRate = rate;
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VORNDIAG_IoctlSetLineControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    (void)complete;
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_LINE_CONTROL line = *(const SERIAL_LINE_CONTROL *)VORNMODEM_RequestBuffer(irp);
    if ((VORNMODEM_DataBitsToSettableData(line.WordLength) & VORNDIAG_COMMPROP_TEMPLATE.SettableData) == 0 ||
        (VORNMODEM_ParityToSettableStopParity(line.Parity) & VORNDIAG_COMMPROP_TEMPLATE.SettableStopParity) == 0 ||
        (StopBitsToSettableStopParity(line.StopBits) & kSettableStopBits) == 0)
        return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->WordLength = line.WordLength;
    state->StopBits = line.StopBits;
    state->Parity = line.Parity;
    // Worked in 8 bits, so eight data bits keep every bit.
    state->DataMask = state->SuppressDataMasking ? 0xFF : (UCHAR)((1u << line.WordLength) - 1u);
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}
