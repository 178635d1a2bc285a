// Withdrawal of the COM port at surprise removal and removal: the COM-port
// interface switched off, the SERIALCOMM entry removed and the device's
// links deleted. A second call finds nothing left to do.
#include "serial/registration/com_port_registration.h"

namespace {

// Names from IoRegisterDeviceInterface are freed as the I/O manager
// documents.
void FreeInterfaceName(UNICODE_STRING *name) {
    RtlFreeUnicodeString(name);
    name->Buffer = NULL;
    name->Length = name->MaximumLength = 0;
}

}  // namespace

NTSTATUS VORNMODEM_DisableComPortInterface(VORNMODEM_SERIAL_STATE *state) {
    VORNUSB_DEVICE_EXTENSION *extension = state->Extension;
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_INTERFACE_ROUTINES routines;
    VORNUSB_FindInterfaceRoutines(&routines);
    if (!VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(extension)) || routines.SetDeviceInterfaceState == NULL ||
        extension->ComPortInterfaceName.Buffer == NULL)
        return STATUS_SUCCESS;
    const NTSTATUS status = routines.SetDeviceInterfaceState(&extension->ComPortInterfaceName, FALSE);
    FreeInterfaceName(&extension->ComPortInterfaceName);
    return status;
}

NTSTATUS VORNMODEM_UnregisterComPort(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_SUCCESS;
    NTSTATUS status = VORNMODEM_DisableComPortInterface(state);
    if (extension != NULL && extension->DeviceName.Buffer != NULL && state->DisableCommPortRegistration == 0) {
        const WCHAR *valueName = VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(extension))
                                     ? extension->DeviceName.Buffer
                                     : VORNMODEM_LastPathComponent(&extension->DeviceName);
        status = RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, VORNMODEM_SerialCommKey, valueName);
    }
    return status;
}

void VORNMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    // A DOS name another device owns stays with that device.
    if (extension->SymbolicLinkName.Buffer != NULL) {
        if (state != NULL && state->DosLinkOwned) IoDeleteSymbolicLink(&extension->SymbolicLinkName);
        VORNUSB_FreeString(&extension->SymbolicLinkName);
    }
    if (state != NULL) state->DosLinkOwned = FALSE;
    if (extension->SecondSymbolicLinkName.Buffer != NULL) {
        IoDeleteSymbolicLink(&extension->SecondSymbolicLinkName);
        VORNUSB_FreeString(&extension->SecondSymbolicLinkName);
    }
}
