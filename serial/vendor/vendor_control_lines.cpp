// The bridge's line and character requests: DTR and RTS, break, XON/XOFF,
// the device reset, the immediate character, the device-side event
// escapes, the special characters and flow control. Each becomes one vendor
// request on the application's IRP; what the port keeps locally changes
// only once the device took it.
#include "serial/vendor/vendor_protocol.h"

#include "serial/write/write_path.h"

namespace {

// Most handlers check their input, clear *complete so that the IRP stays open, and pass it to
// VORNMODEM_VendorOutRequestOnIrp with a result callback. SendOut is the short form for requests
// whose whole argument fits in the 16-bit value. ControlLinesComplete and CharsComplete first take
// the strict result, then update ModemControl or Chars under StateLock, so a failed request leaves
// the old copy in place. A refusal returns before *complete is cleared. ImmediateCharsInFlight is
// kept with interlocked operations instead of StateLock, and its increment must be matched in the
// completion.
NTSTATUS SendOut(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete, UCHAR request, USHORT value,
                 VORNMODEM_REQUEST_RESULT_CALLBACK *callback) {
    *complete = FALSE;
    return VORNMODEM_VendorOutRequestOnIrp(VORNMODEM_StateOf(device), irp, request, value, NULL, 0, NULL, callback);
}

// The SET_MHS value is kept as the request's caller data: its mask bits
// name the line, its low bits the line's new state.
NTSTATUS ControlLinesComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, VORNMODEM_CONTROL_REQUEST *request,
                              PVOID buffer, ULONG transferred) {
    const NTSTATUS status = VORNMODEM_RequestResultStrict(state, irp, urb, request, buffer, transferred);
    // Without a URB even a success status leaves ModemControl alone, so both conditions must hold
    // before the line bit changes.
    if (!NT_SUCCESS(status) || urb == NULL) return status;
    const ULONG value = (ULONG)(ULONG_PTR)request->CallerData;
    // SetLines sends one line at a time, so a value without the DTR mask bit must be for RTS.
    // Clearing RTS sends 0x0200: RTS is picked here, its state bit is absent, and the bit is
    // removed from ModemControl.
    const ULONG line = (value & VORNMODEM_CP_MHS_DTR_MASK) ? VORNMODEM_MCR_DTR : VORNMODEM_MCR_RTS;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (value & line)
        state->ModemControl |= line;
    else
        state->ModemControl &= ~line;
    KeReleaseSpinLock(&state->StateLock, irql);
    return status;
}

// A line that flow control drives cannot be set by hand, so the request is refused with nothing
// sent. Otherwise value travels twice: to the device as the request value and to
// ControlLinesComplete as caller data, stored in the pointer itself, so there is nothing to free.
NTSTATUS SetLines(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete, USHORT value, BOOLEAN driven) {
    if (driven) return STATUS_INVALID_PARAMETER;
    *complete = FALSE;
    return VORNMODEM_VendorOutRequestOnIrp(VORNMODEM_StateOf(device), irp, VORNMODEM_CP_SET_MHS, value, NULL, 0,
                                           (PVOID)(ULONG_PTR)value, ControlLinesComplete);
}

// Takes the new characters from the request's own buffer, which must therefore still hold the
// SERIAL_CHARS that VORNMODEM_VendorIoctlSetChars sent. The whole structure is replaced under the
// lock, so a reader holding StateLock never sees a mix of old and new characters.
NTSTATUS CharsComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, VORNMODEM_CONTROL_REQUEST *request,
                       PVOID buffer, ULONG transferred) {
    const NTSTATUS status = VORNMODEM_RequestResultStrict(state, irp, urb, request, buffer, transferred);
    if (!NT_SUCCESS(status) || urb == NULL) return status;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->Chars = *(const SERIAL_CHARS *)request->Buffer;
    KeReleaseSpinLock(&state->StateLock, irql);
    return status;
}

}  // namespace

NTSTATUS VORNMODEM_VendorIoctlSetClrDtr(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    // The DTR mode is a field of several bits, so it is masked and compared as a whole. The lock
    // covers only this read and is released before the request is sent.
    const BOOLEAN driven = (state->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
    KeReleaseSpinLock(&state->StateLock, irql);
    const BOOLEAN on = VORNMODEM_RequestCode(irp) == IOCTL_SERIAL_SET_DTR;
    return SetLines(device, irp, complete, (USHORT)(VORNMODEM_CP_MHS_DTR_MASK | (on ? VORNMODEM_MCR_DTR : 0)), driven);
}

NTSTATUS VORNMODEM_VendorIoctlSetClrRts(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const ULONG mode = state->HandFlow.FlowReplace & SERIAL_RTS_MASK;
    KeReleaseSpinLock(&state->StateLock, irql);
    // RTS has two automatic modes, handshake and transmit toggle, and either one blocks manual
    // control. Toggle has the handshake bit set as well, so the modes are told apart by equality,
    // not by testing one bit.
    const BOOLEAN driven = mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE;
    const BOOLEAN on = VORNMODEM_RequestCode(irp) == IOCTL_SERIAL_SET_RTS;
    return SetLines(device, irp, complete, (USHORT)(VORNMODEM_CP_MHS_RTS_MASK | (on ? VORNMODEM_MCR_RTS : 0)), driven);
}

NTSTATUS VORNMODEM_VendorIoctlSetBreakOn(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    // Break stays on until a request with value 0 follows from VORNMODEM_VendorIoctlSetBreakOff;
    // no timer here ends it.
    return SendOut(device, irp, complete, VORNMODEM_CP_SET_BREAK, 1, VORNMODEM_RequestResultStrict);
}

NTSTATUS VORNMODEM_VendorIoctlSetBreakOff(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return SendOut(device, irp, complete, VORNMODEM_CP_SET_BREAK, 0, VORNMODEM_RequestResultStrict);
}

NTSTATUS VORNMODEM_VendorIoctlSetXoff(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return SendOut(device, irp, complete, VORNMODEM_CP_SET_XOFF, 0, VORNMODEM_RequestResultStrict);
}

NTSTATUS VORNMODEM_VendorIoctlSetXon(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return SendOut(device, irp, complete, VORNMODEM_CP_SET_XON, 0, VORNMODEM_RequestResultStrict);
}

NTSTATUS VORNMODEM_VendorIoctlResetDevice(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    // An exception device does not take RESET, so the request succeeds at once, with *complete
    // untouched and no USB traffic.
    if (VORNMODEM_VendorIsExceptionDevice(VORNMODEM_StateOf(device))) return STATUS_SUCCESS;
    return SendOut(device, irp, complete, VORNMODEM_CP_RESET, 0, VORNMODEM_RequestResultLenient);
}

NTSTATUS VORNMODEM_VendorIoctlImmediateChar(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) == 0) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR *character = (const UCHAR *)VORNMODEM_RequestBuffer(irp);
    if (character == NULL) return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    // Counted before it is sent: the completion may run before the send returns.
    InterlockedIncrement((volatile LONG *)&state->ImmediateCharsInFlight);
    *complete = FALSE;
    // The character travels as the request value, with no data stage. The callback must be this
    // one, because it takes back the increment made above.
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_CP_IMM_CHAR, *character, NULL, 0, NULL,
                                           VORNMODEM_VendorImmediateCharComplete);
}

// Runs the transmit-empty check after the decrement, so this character no longer counts as in
// flight, and does so whether or not the request succeeded. The cancel spin lock is taken before
// SyncLock; other code that needs both must keep that order to avoid a deadlock.
NTSTATUS VORNMODEM_VendorImmediateCharComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb,
                                               VORNMODEM_CONTROL_REQUEST *request, PVOID buffer, ULONG transferred) {
    InterlockedDecrement((volatile LONG *)&state->ImmediateCharsInFlight);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    VORNUSB_CallWithSpinLock(&state->SyncLock, VORNMODEM_CheckTransmitEmpty, state);
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Information = 0;
    return VORNMODEM_RequestResultStrict(state, irp, urb, request, buffer, transferred);
}

// The device inserts the escapes into the data itself, so the port keeps
// no escape character of its own.
NTSTATUS VORNMODEM_VendorIoctlLsrMstInsert(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) == 0) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR *escape = (const UCHAR *)VORNMODEM_RequestBuffer(irp);
    if (escape == NULL) return STATUS_INVALID_PARAMETER;
    // Only the first input byte is used, and a zero byte is passed on like any other value.
    return SendOut(device, irp, complete, VORNMODEM_CP_EMBED_EVENTS, *escape, VORNMODEM_RequestResultStrict);
}

NTSTATUS VORNMODEM_VendorIoctlSetChars(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_CHARS)) return STATUS_BUFFER_TOO_SMALL;
    SERIAL_CHARS *chars = (SERIAL_CHARS *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const UCHAR escape = state->EscapeChar;
    KeReleaseSpinLock(&state->StateLock, irql);
    // Zero means that no escape character is set, so an XonChar or XoffChar of zero is not taken
    // for a clash. A real clash is refused before anything is sent.
    if (escape != 0 && (escape == chars->XonChar || escape == chars->XoffChar)) return STATUS_INVALID_PARAMETER;
    *complete = FALSE;
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_CP_SET_CHARS, 0, chars, sizeof(SERIAL_CHARS), NULL,
                                           CharsComplete);
}

NTSTATUS VORNMODEM_VendorIoctlSetHandflow(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    // The common handler goes first, and its refusal ends the request before the device hears of
    // it. After it succeeds, *complete is cleared whatever the handler left there, because the IRP
    // now waits for the device. The same SERIAL_HANDFLOW from the IRP's buffer is sent as the
    // request data.
    const NTSTATUS status = VORNMODEM_IoctlSetHandflow(device, irp, complete);
    if (!NT_SUCCESS(status)) return status;
    *complete = FALSE;
    return VORNMODEM_VendorOutRequestOnIrp(VORNMODEM_StateOf(device), irp, VORNMODEM_CP_SET_FLOW, 0,
                                           VORNMODEM_RequestBuffer(irp), sizeof(SERIAL_HANDFLOW), NULL,
                                           VORNMODEM_RequestResultLenient);
}
