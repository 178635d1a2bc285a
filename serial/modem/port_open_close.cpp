// The first-open and last-close hooks: notification processing when it
// follows open and close, the ABSTRACT_STATE idle bit, DTR and RTS on the
// device, and the data interface back at alternate setting 0 after the
// last close. A power-down while open with the lines kept leaves the device
// side alone.
#include "serial/modem/modem_hooks.h"

#include "serial/acm/acm_requests.h"
#include "serial/control/control_request.h"

namespace {

// The lines were kept over a power-down while open.
BOOLEAN LinesKept(const VORNMODEM_SERIAL_STATE *state) {
    return (state->EnableCloseProcessingHeuristics & VORNMODEM_CP_DOWN_COUNTS_OPEN) && VORNMODEM_DownWhileOpen(state);
}

// Bit 0 of the stored EnableCloseProcessingHeuristics word: the last close
// sends nothing to the device.
constexpr ULONG kCloseSendsNothing = 0x01;

// Clears Idle Setting and sets Data Multiplexed State.
NTSTATUS MarkFunctionBusy(VORNMODEM_SERIAL_STATE *state) {
    if (VORNMODEM_FunctionOf(state) == NULL) return STATUS_UNSUCCESSFUL;
    UCHAR feature[2] = {0, 0};
    NTSTATUS status = VORNMODEM_CommFeatureGet(state, NULL, feature);
    if (!NT_SUCCESS(status)) return status;
    feature[0] = (UCHAR)((feature[0] & ~USB_CDC_ABSTRACT_STATE_IDLE) | USB_CDC_ABSTRACT_STATE_DATA_MULTIPLEXED);
    return VORNMODEM_CommFeatureSet(state, NULL, feature);
}

}  // namespace

VORNUSB_INTERFACE_NODE *VORNMODEM_DataInterfaceOf(const VORNCDC_FUNCTION *function) {
    if (function == NULL) return NULL;
    return function->SubordinateCount != 0 ? function->Subordinates[0] : function->ControlInterface;
}

NTSTATUS VORNMODEM_OpenPort(PDEVICE_OBJECT device, ULONG reserved) {
    (void)reserved;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_SUCCESS;
    VORNCDC_FUNCTION *function = VORNMODEM_FunctionOf(state);
    // A failure here leaves the lines alone but does not fail the open.
    if (state->EnableOpenCloseNotificationControl != 0 &&
        (function == NULL || !NT_SUCCESS(VORNCDC_StartNotificationProcessing(function))))
        return STATUS_SUCCESS;
    if (state->EnableSetClearFeatureIdle != 0 && !VORNMODEM_DownWhileOpen(state) &&
        !NT_SUCCESS(MarkFunctionBusy(state)))
        return STATUS_SUCCESS;
    // At the first open the application raises the lines itself; on a return
    // to D0 with the port open they are put back.
    if (state->Extension->OpenHandleCount == 0 || LinesKept(state)) return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->ModemControl |= VORNMODEM_MCR_DTR;
    const BOOLEAN rts = (state->ModemControl & VORNMODEM_MCR_RTS) != 0;
    KeReleaseSpinLock(&state->StateLock, irql);
    if (VORNMODEM_AcmLineRequestsSupported(state))
        (void)VORNCDC_SetControlLineState(state, rts ? (USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS)
                                                     : USB_CDC_CONTROL_LINE_DTR);
    return STATUS_SUCCESS;
}

void VORNMODEM_ClosePort(PDEVICE_OBJECT device, ULONG reserved) {
    (void)reserved;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return;
    VORNCDC_FUNCTION *function = VORNMODEM_FunctionOf(state);
    VORNUSB_INTERFACE_NODE *data = VORNMODEM_DataInterfaceOf(function);
    const BOOLEAN kept = LinesKept(state);
    if (!kept) {
        KIRQL irql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        state->ModemControl &= ~(VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS);
        KeReleaseSpinLock(&state->StateLock, irql);
    }
    if (!(state->EnableCloseProcessingHeuristics & kCloseSendsNothing) && !kept) {
        if (VORNMODEM_AcmLineRequestsSupported(state)) (void)VORNCDC_SetControlLineState(state, 0);
        if (state->EnableSetClearFeatureIdle != 0) (void)VORNCDC_SetAbstractStateBits(state);
    }
    if (data != NULL && !kept) (void)VORNUSB_SelectAlternateSetting(device, data->bInterfaceNumber, 0);
    if (state->EnableOpenCloseNotificationControl != 0 && function != NULL)
        (void)VORNCDC_StopNotificationProcessingExGen(function);
}
