// The byte-padding data format: negotiated with the device at init (probe,
// buffer, the 0xFE answer, the receive trailer) and switched off again on
// the device and here at stop and power-down.
#include "serial/modem/modem_hooks.h"

#include "serial/control/control_request.h"
#include "serial/write/write_path.h"

namespace {

const UCHAR kProbeAnswer[VORNMODEM_PADDING_PROBE_LENGTH] = {'B', 'T', 'S', 'T'};

void FreePaddingBuffer(VORNMODEM_SERIAL_STATE *state) {
    PUCHAR buffer = state->PaddingBuffer;
    state->PaddingBuffer = NULL;
    if (buffer != NULL) ExFreePool(buffer);
}

// Padding on the wire needs the buffer first; the device switches to the
// padded format when it answers the probe.
BOOLEAN SwitchPaddingOn(VORNMODEM_SERIAL_STATE *state) {
    FreePaddingBuffer(state);
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, VORNMODEM_PADDING_BUFFER_SIZE, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return FALSE;
    RtlZeroMemory(buffer, VORNMODEM_PADDING_BUFFER_SIZE);
    state->PaddingBuffer = buffer;
    UCHAR answer[VORNMODEM_PADDING_PROBE_LENGTH] = {0, 0, 0, 0};
    const NTSTATUS status = VORNMODEM_ControlInRequest(state, VORNMODEM_VENDOR_PADDING_PROBE, 0, 0, answer,
                                                       sizeof answer, URB_FUNCTION_VENDOR_DEVICE);
    if (NT_SUCCESS(status) && RtlCompareMemory(answer, kProbeAnswer, sizeof answer) == sizeof answer) {
        state->PadByte = VORNMODEM_PAD_BYTE;
        return TRUE;
    }
    FreePaddingBuffer(state);
    return FALSE;
}

}  // namespace

void VORNMODEM_NegotiateBytePadding(VORNMODEM_SERIAL_STATE *state, VORNCDC_FUNCTION *function) {
    const BOOLEAN wanted = VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_DISABLE_CR1010) == 0;
    // Padding is on only once the device confirmed it: the padded transmit
    // format writes through the buffer this negotiation allocates.
    state->PaddingOn = 0;
    if (!wanted || function == NULL || function->ControlInterface == NULL) return;
    if (NT_SUCCESS(VORNMODEM_ProbeBytePaddingMdlm(state, function->ControlInterface->Alternates)))
        state->PaddingOn = SwitchPaddingOn(state) ? 1u : 0u;
    (void)VORNMODEM_NegotiateRxTrailer(state->DeviceObject);
}

void VORNMODEM_EndBytePadding(VORNMODEM_SERIAL_STATE *state) {
    if (!state->PaddingOn || state->PaddingBuffer == NULL) return;
    UCHAR answer[VORNMODEM_PADDING_PROBE_LENGTH] = {0, 0, 0, 0};
    (void)VORNMODEM_ControlInRequest(state, VORNMODEM_VENDOR_PADDING_OFF, 0, 0, answer, sizeof answer,
                                     URB_FUNCTION_VENDOR_DEVICE);
    state->PaddingOn = 0;
    FreePaddingBuffer(state);
}
