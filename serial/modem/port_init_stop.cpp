// The init and stop hooks: at start and every return to D0 the byte-padding
// negotiation, the settings the modem keeps, the port identity, the line
// words and the comm-feature idle marking, then the notification sink and
// reader; at stop and power-down padding is switched off and the reader
// stopped.
#include "serial/modem/modem_hooks.h"

#include "serial/control/control_request.h"

namespace {

const char kPortIdentity[] = "{2E7C41B9-A56D-4F30-8C1E-97D3B6A5F028}:DATA";

// The ACM descriptor advertises the comm-feature requests.
BOOLEAN CommFeaturesAdvertised(const VORNCDC_FUNCTION *function) {
    if (function == NULL || function->ControlInterface == NULL) return FALSE;
    VORNUSB_ALTERNATE_NODE *alternate = function->ControlInterface->Alternates;
    if (alternate == NULL || alternate->InterfaceDescriptor == NULL || function->ControlInterface->Configuration == NULL)
        return FALSE;
    const UCHAR *acm = (const UCHAR *)VORNUSB_FindClassDescriptor(function->ControlInterface->Configuration->Descriptor,
                                                                  alternate->InterfaceDescriptor, USB_CDC_CS_INTERFACE,
                                                                  USB_CDC_FD_ACM);
    return acm != NULL && acm[0] >= VORNCDC_ACM_DESCRIPTOR_MIN && (acm[3] & USB_CDC_ACM_CAP_COMM_FEATURE) != 0;
}

void CopyModemSettings(VORNMODEM_SERIAL_STATE *state) {
    const VORNUSB_SETTING_VALUE *v = state->Settings;
    state->EnableCR1146 = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_CR1146);
    state->EnableAtCmdFilter = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_AT_CMD_FILTER);
    state->AtCmdTimeOutInMs = VORNMODEM_Setting(v, VORNMODEM_SETTING_AT_CMD_TIMEOUT_IN_MS);
    if (state->EnableCR1146 != 0) {
        KIRQL irql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        state->PortIdentity = (PUCHAR)kPortIdentity;
        state->PortIdentityLength = sizeof kPortIdentity;
        // A removal wait that is still stored keeps its flag, or a second
        // wait could be accepted over it.
        if (state->RemovalWaitIrp == NULL) state->RemovalWaitPending = FALSE;
        KeReleaseSpinLock(&state->StateLock, irql);
    }
    state->EnableCR1147 = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_CR1147);
}

void MarkFunctionIdle(VORNMODEM_SERIAL_STATE *state, VORNCDC_FUNCTION *function) {
    state->EnableSetClearFeatureIdle = VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_ENABLE_SET_CLEAR_FEATURE_IDLE);
    if (state->EnableSetClearFeatureIdle != 0 && !CommFeaturesAdvertised(function)) state->EnableSetClearFeatureIdle = 0;
    if (state->EnableSetClearFeatureIdle == 0) return;
    USHORT index = 0;
    if (VORNCDC_CommunicationInterfaceNumber(function, &index))
        (void)VORNCDC_CommFeatureRequest(state, USB_CDC_REQUEST_CLEAR_COMM_FEATURE, index, NULL, 0);
    (void)VORNCDC_SetAbstractStateBits(state);
}

}  // namespace

NTSTATUS VORNMODEM_InitPort(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_SUCCESS;
    VORNCDC_FUNCTION *function = VORNMODEM_FunctionOf(state);
    // After a power-down while open the device kept its state; only the
    // notification side is brought back.
    if (!VORNMODEM_DownWhileOpen(state)) {
        VORNMODEM_NegotiateBytePadding(state, function);
        CopyModemSettings(state);
        KIRQL irql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        const ULONG lines = (state->ModemControl & (VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS)) | VORNMODEM_MSR_CTS | VORNMODEM_MSR_DSR;
        state->ModemControl = lines;
        state->ModemStatus = (UCHAR)lines;
        KeReleaseSpinLock(&state->StateLock, irql);
        MarkFunctionIdle(state, function);
    }
    if (function != NULL) {
        VORNMODEM_InstallModemSink(function);
        if (state->EnableOpenCloseNotificationControl == 0) (void)VORNCDC_StartNotificationProcessing(function);
    }
    return STATUS_SUCCESS;
}

void VORNMODEM_StopPort(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return;
    if (!VORNMODEM_DownWhileOpen(state)) VORNMODEM_EndBytePadding(state);
    VORNCDC_FUNCTION *function = VORNMODEM_FunctionOf(state);
    if (state->EnableOpenCloseNotificationControl == 0 && function != NULL)
        (void)VORNCDC_StopNotificationProcessingExGen(function);
}
