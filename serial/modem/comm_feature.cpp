// The ABSTRACT_STATE comm feature of the communication interface, read and
// written synchronously.
#include "serial/modem/modem_hooks.h"

#include "serial/control/control_request.h"

namespace {

// ABSTRACT_STATE is a two-byte value in CDC. Neither routine takes a length, so the caller's
// buffer must span at least these two bytes.
constexpr ULONG kFeatureLength = 2;

}  // namespace

NTSTATUS VORNMODEM_CommFeatureGet(VORNMODEM_SERIAL_STATE *state, PVOID unused, PUCHAR buffer) {
    (void)unused;
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    USHORT index = 0;
    // The request is addressed to an interface, so without the communication interface's number
    // nothing is sent.
    if (!VORNCDC_CommunicationInterfaceNumber(VORNMODEM_FunctionOf(state), &index)) return STATUS_UNSUCCESSFUL;
    return VORNMODEM_ControlInRequest(state, USB_CDC_REQUEST_GET_COMM_FEATURE, USB_CDC_FEATURE_ABSTRACT_STATE, index,
                                      buffer, kFeatureLength, URB_FUNCTION_CLASS_INTERFACE);
}

NTSTATUS VORNMODEM_CommFeatureSet(VORNMODEM_SERIAL_STATE *state, PVOID unused, PUCHAR buffer) {
    (void)unused;
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    USHORT index = 0;
    if (!VORNCDC_CommunicationInterfaceNumber(VORNMODEM_FunctionOf(state), &index)) return STATUS_UNSUCCESSFUL;
    // Unlike the read, no feature selector is passed here; only the request code, interface number
    // and two data bytes go down.
    return VORNCDC_CommFeatureRequest(state, USB_CDC_REQUEST_SET_COMM_FEATURE, index, buffer, kFeatureLength);
}
