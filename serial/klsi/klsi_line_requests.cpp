// Rate, line control, DTR, RTS and handshake on a KLSI bridge: checked
// against the chip's lists and properties, kept in the serial state as the
// common handlers keep them, and sent to the chip on the application's IRP.
#include "serial/klsi/klsi_protocol.h"

namespace {

// What the chip cannot follow, refused when handflow is strict: output
// flow on CTS, DSR or DCD, and the software flow and character
// replacements (the DTR and RTS modes above control are checked apart).
constexpr ULONG kStrictRefusedHandshake = SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE;
constexpr ULONG kStrictRefusedReplace =
    SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR;

// Takes a snapshot of the two line bits and drops the lock before returning, so no request is ever
// sent with the spin lock held. Other ModemControl bits are masked off and never reach the chip.
USHORT ControlLines(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const USHORT lines = (USHORT)(state->ModemControl & (VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS));
    KeReleaseSpinLock(&state->StateLock, irql);
    return lines;
}

// A state without a protocol context is treated as a V1.0 chip, the narrowest of the three: 8 data
// bits, one stop bit and no parity.
const VORNMODEM_KLSI_CHIP *ChipOf(VORNMODEM_SERIAL_STATE *state) {
    const VORNMODEM_KLSI_CONTEXT *context = VORNMODEM_KlsiContextOf(state);
    return context != NULL ? context->Chip : &VORNMODEM_KlsiChipV10;
}

// The common handler must run first, because the request that follows is built from ModemControl
// in the state and not from the IRP's input. If the handler fails, nothing is sent and its status
// goes back as it stands. On success the IRP travels on with the vendor request, so the caller
// must not complete it.
NTSTATUS SetLineAndSend(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete, VORNMODEM_IOCTL_HANDLER *setLine) {
    const NTSTATUS status = setLine(device, irp, complete);
    if (!NT_SUCCESS(status)) return status;
    *complete = FALSE;
    return VORNMODEM_KlsiSendControlLines(VORNMODEM_StateOf(device), irp);
}

// The chip takes a single mode, so RTS/CTS wins when both kinds are asked for: RTS handshake
// together with DTR handshake gives VORNMODEM_KLSI_FLOW_RTS_CTS. Software flow control alone gives
// VORNMODEM_KLSI_FLOW_NONE.
ULONG FlowMode(const SERIAL_HANDFLOW &flow) {
    if ((flow.FlowReplace & SERIAL_RTS_HANDSHAKE) || (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE))
        return VORNMODEM_KLSI_FLOW_RTS_CTS;
    if (flow.ControlHandShake & (SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE))
        return VORNMODEM_KLSI_FLOW_DTR_DSR;
    return VORNMODEM_KLSI_FLOW_NONE;
}

// The DTR and RTS modes are two-bit fields compared as numbers. For RTS, 0x00 (off) and 0x40
// (control) pass, while 0x80 (handshake) and 0xC0 (toggle) are refused. Whatever passes here makes
// FlowMode return VORNMODEM_KLSI_FLOW_NONE.
BOOLEAN StrictlyRefused(const SERIAL_HANDFLOW &flow) {
    return (flow.ControlHandShake & SERIAL_DTR_MASK) > SERIAL_DTR_CONTROL ||
           (flow.ControlHandShake & kStrictRefusedHandshake) != 0 ||
           (flow.FlowReplace & SERIAL_RTS_MASK) > SERIAL_RTS_CONTROL || (flow.FlowReplace & kStrictRefusedReplace) != 0;
}

}  // namespace

// `line` must hold five bytes, the first of which is the length itself. On a V2.0 chip, 9600 baud
// with 8 data bits, no parity and one stop bit gives 5, 6, 8, 0, 0, since 9600 is at position 6 of
// the rate list.
void VORNMODEM_KlsiFillLineSettings(VORNMODEM_SERIAL_STATE *state, PUCHAR line) {
    const VORNMODEM_KLSI_CHIP *chip = ChipOf(state);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    line[0] = VORNMODEM_KLSI_LINE_LENGTH;
    line[1] = (UCHAR)VORNMODEM_KlsiBaudIndex(chip, state->BaudRate);
    line[2] = state->WordLength;
    line[3] = state->Parity;
    line[4] = state->StopBits;
    KeReleaseSpinLock(&state->StateLock, irql);
}

NTSTATUS VORNMODEM_KlsiSendLineSettings(VORNMODEM_SERIAL_STATE *state, PIRP irp) {
    PUCHAR line = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, VORNMODEM_KLSI_LINE_LENGTH, VORNUSB_TAG_STRINGS);
    if (line == NULL) {
        // The caller has already given up completing the IRP, so this early exit has to do it, or
        // the application's request would never finish.
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    VORNMODEM_KlsiFillLineSettings(state, line);
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_KLSI_SET_LINE, 0, line, VORNMODEM_KLSI_LINE_LENGTH,
                                           NULL, VORNMODEM_KlsiLineSettingsComplete);
}

// Frees the buffer that VORNMODEM_KlsiSendLineSettings allocated, and only after the result
// helper, which is handed the same buffer, has returned.
NTSTATUS VORNMODEM_KlsiLineSettingsComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb,
                                            VORNMODEM_CONTROL_REQUEST *request, PVOID buffer, ULONG transferred) {
    const NTSTATUS status = VORNMODEM_RequestResultStrict(state, irp, urb, request, buffer, transferred);
    if (buffer != NULL) ExFreePool(buffer);
    return status;
}

// Both lines go out in every request, so a change to DTR also restates RTS. They travel in the
// request itself, with no data buffer to free afterwards.
NTSTATUS VORNMODEM_KlsiSendControlLines(VORNMODEM_SERIAL_STATE *state, PIRP irp) {
    const USHORT lines = ControlLines(state);
    if (irp == NULL) return VORNMODEM_VendorOutRequest(state, VORNMODEM_KLSI_SET_CONTROL_LINES, lines, NULL, 0);
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_KLSI_SET_CONTROL_LINES, lines, NULL, 0, NULL,
                                           VORNMODEM_RequestResultStrict);
}

NTSTATUS VORNMODEM_KlsiIoctlSetBaudRate(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = *(const ULONG *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNMODEM_KLSI_CHIP *chip = ChipOf(state);
    // Only exact rates pass. 230400 is at position 12 of the V3.0 list, which has 13 entries, but
    // on the older chips the lookup returns their count of 12 and the rate is refused.
    if (VORNMODEM_KlsiBaudIndex(chip, rate) >= chip->BaudCount) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    // Stored before sending, because the set-line data is read back from the state.
    state->BaudRate = rate;
    KeReleaseSpinLock(&state->StateLock, irql);
    *complete = FALSE;
    return VORNMODEM_KlsiSendLineSettings(state, irp);
}

NTSTATUS VORNMODEM_KlsiIoctlSetLineControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_LINE_CONTROL line = *(const SERIAL_LINE_CONTROL *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNMODEM_KLSI_COMMPROP *properties = ChipOf(state)->Properties;
    // Each setting is turned into its capability bit and must be among those the chip publishes.
    // Seven data bits, for example, are refused on V1.0 but accepted on V2.0 and V3.0.
    if ((VORNMODEM_DataBitsToSettableData(line.WordLength) & properties->SettableData) == 0 ||
        (VORNMODEM_ParityToSettableStopParity(line.Parity) & properties->SettableStopParity) == 0 ||
        (VORNMODEM_StopBitsToSettableStopParity(line.StopBits) & properties->SettableStopParity) == 0)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->WordLength = line.WordLength;
    state->StopBits = line.StopBits;
    state->Parity = line.Parity;
    // Keeps the low WordLength bits: 7 data bits give 0x7F and 8 give 0xFF.
    state->DataMask = (UCHAR)((1u << line.WordLength) - 1u);
    KeReleaseSpinLock(&state->StateLock, irql);
    *complete = FALSE;
    return VORNMODEM_KlsiSendLineSettings(state, irp);
}

NTSTATUS VORNMODEM_KlsiIoctlSetClrDtr(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return SetLineAndSend(device, irp, complete, VORNMODEM_IoctlSetClrDtr);
}

NTSTATUS VORNMODEM_KlsiIoctlSetClrRts(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return SetLineAndSend(device, irp, complete, VORNMODEM_IoctlSetClrRts);
}

NTSTATUS VORNMODEM_KlsiIoctlSetHandflow(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_HANDFLOW)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_HANDFLOW flow = *(const SERIAL_HANDFLOW *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNMODEM_KLSI_CONTEXT *context = VORNMODEM_KlsiContextOf(state);
    const BOOLEAN strict = context != NULL && context->StrictHandflow;
    // Refused before the common handler runs, so a rejected setting leaves the state untouched.
    if (strict && StrictlyRefused(flow)) return STATUS_INVALID_PARAMETER;
    const ULONG mode = FlowMode(flow);
    const NTSTATUS status = VORNMODEM_IoctlSetHandflow(device, irp, complete);
    if (!NT_SUCCESS(status)) return status;
    *complete = FALSE;
    // With the flow request suppressed the computed mode is not sent. The control lines go out in
    // its place, so the IRP is still carried by a vendor request, as the cleared flag requires.
    if (context != NULL && context->SuppressFlowRequest) return VORNMODEM_KlsiSendControlLines(state, irp);
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_KLSI_SET_FLOW, (USHORT)mode, NULL, 0, NULL,
                                           VORNMODEM_RequestResultStrict);
}
