// Synchronous control requests at PASSIVE_LEVEL: each builds its own
// request block, submits it with stall recovery, waits and frees it.
#include "serial/control/control_request.h"
#include "serial/control/control_urb.h"

namespace {

NTSTATUS Submit(VORNMODEM_SERIAL_STATE *state, USHORT function, BOOLEAN in, UCHAR request, USHORT value,
                USHORT index, PVOID buffer, ULONG length, ULONG *received = NULL) {
    if (received != NULL) *received = 0;
    if (state->Extension->Gone) return STATUS_CANCELLED;
    PURB urb = VORNMODEM_AllocateControlUrb(function, in, request, value, index, buffer, length);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = VORNUSB_CallUSBD_UnStall(state->DeviceObject, urb);
    if (received != NULL && NT_SUCCESS(status)) {
        const ULONG transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
        *received = transferred < length ? transferred : length;
    }
    ExFreePool(urb);
    return status;
}

}  // namespace

NTSTATUS VORNMODEM_ControlInRequest(VORNMODEM_SERIAL_STATE *state, UCHAR request, USHORT value, USHORT index,
                                    PVOID buffer, ULONG length, USHORT function) {
    return Submit(state, function, TRUE, request, value, index, buffer, length);
}

NTSTATUS VORNCDC_CommFeatureRequest(VORNMODEM_SERIAL_STATE *state, UCHAR request, USHORT index, PVOID buffer,
                                    ULONG length) {
    return Submit(state, URB_FUNCTION_CLASS_INTERFACE, FALSE, request, USB_CDC_FEATURE_ABSTRACT_STATE, index, buffer, length);
}

NTSTATUS VORNMODEM_VendorOutRequest(VORNMODEM_SERIAL_STATE *state, UCHAR request, USHORT value, PVOID buffer,
                                    ULONG length) {
    return Submit(state, URB_FUNCTION_VENDOR_INTERFACE, FALSE, request, value, state->DataInterfaceNumber, buffer,
                  length);
}

NTSTATUS VORNMODEM_VendorGetProperties(VORNMODEM_SERIAL_STATE *state, PVOID buffer, ULONG *received) {
    return Submit(state, URB_FUNCTION_VENDOR_INTERFACE, TRUE, VORNMODEM_VENDOR_GET_PROPERTIES, 0,
                  state->DataInterfaceNumber, buffer, VORNMODEM_PROPERTIES_LENGTH, received);
}
