// Binding a bridge interface: which alternate settings the protocol takes,
// its context's life from bind to unbind, and the exception device.
#include "serial/vendor/vendor_protocol.h"

namespace {

BOOLEAN VendorOrNone(UCHAR code) { return code == 0x00 || code == 0xFF; }

VORNMODEM_SERIAL_STATE *StateOf(VORNUSB_DEVICE_EXTENSION *extension) {
    return extension != NULL ? (VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
}

}  // namespace

NTSTATUS VORNMODEM_VendorMatchInterface(VORNUSB_DEVICE_EXTENSION *, const VORNUSB_INTERFACE_MATCH_ENTRY *,
                                        VORNUSB_ALTERNATE_NODE *alternate) {
    if (alternate == NULL) return STATUS_SUCCESS;
    const PUSB_INTERFACE_DESCRIPTOR d = alternate->InterfaceDescriptor;
    if (d == NULL || alternate->bNumEndpoints != 2) return STATUS_UNSUCCESSFUL;
    return VendorOrNone(d->bInterfaceClass) && VendorOrNone(d->bInterfaceSubClass) ? STATUS_SUCCESS
                                                                                      : STATUS_UNSUCCESSFUL;
}

NTSTATUS VORNMODEM_VendorBindInterface(VORNUSB_DEVICE_EXTENSION *extension, const VORNUSB_INTERFACE_MATCH_ENTRY *,
                                       VORNUSB_ALTERNATE_NODE *alternate) {
    VORNMODEM_SERIAL_STATE *state = StateOf(extension);
    if (alternate == NULL || state == NULL) return STATUS_UNSUCCESSFUL;
    VORNMODEM_VENDOR_CONTEXT *context = (VORNMODEM_VENDOR_CONTEXT *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNMODEM_VENDOR_CONTEXT), VORNUSB_TAG_GENERAL);
    if (context != NULL) RtlZeroMemory(context, sizeof *context);
    state->ProtocolContext = context;
    return context != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void VORNMODEM_VendorUnbindInterface(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNMODEM_SERIAL_STATE *state = StateOf(extension);
    if (state == NULL || state->ProtocolContext == NULL) return;
    ExFreePool(state->ProtocolContext);
    state->ProtocolContext = NULL;
}

BOOLEAN VORNMODEM_VendorIsExceptionDevice(const VORNMODEM_SERIAL_STATE *state) {
    const PUSB_DEVICE_DESCRIPTOR d = state->Extension->DeviceDescriptor;
    return d != NULL && d->idVendor == VORNMODEM_CP_EXCEPTION_VENDOR_ID &&
           d->bcdDevice <= VORNMODEM_CP_EXCEPTION_MAX_RELEASE;
}
