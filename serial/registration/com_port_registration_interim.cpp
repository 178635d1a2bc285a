// Interim COM port registration: no DOS name, device map entry or COM-port
// interface is made yet, so there is nothing to withdraw but the links the
// device holds. Replaced by the registration proper.
#include "serial/registration/com_port_registration.h"

NTSTATUS VORNMODEM_RegisterComPort(PDEVICE_OBJECT device) {
    return VORNUSB_ExtensionOf(device) != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS VORNMODEM_UnregisterComPort(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    return state != NULL ? VORNMODEM_DisableComPortInterface(state) : STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_DisableComPortInterface(VORNMODEM_SERIAL_STATE *state) {
    return state->Extension != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

void VORNMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return;
    UNICODE_STRING *links[] = {&extension->SymbolicLinkName, &extension->SecondSymbolicLinkName};
    for (UNICODE_STRING *link : links) {
        if (link->Buffer == NULL) continue;
        IoDeleteSymbolicLink(link);
        VORNUSB_FreeString(link);
    }
}
