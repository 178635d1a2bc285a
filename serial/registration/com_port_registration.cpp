// Registration of the port as a COM port at device add: its DOS name from
// the device key, the default settings for the Ports applet when the
// installer asked for them, the SERIALCOMM entry and the COM-port device
// interface. Only the NT family has these.
#include "serial/registration/com_port_registration.h"

namespace {

const WCHAR kPortNameValue[] = KM_WTEXT("PortName");
const WCHAR kIdentifierValue[] = KM_WTEXT("Identifier");
const WCHAR kOverrideValue[] = KM_WTEXT("OverrideDefaultPortSettings");
const WCHAR kPortsKey[] = KM_WTEXT("Ports");
const WCHAR kDosDevicesPrefix[] = KM_WTEXT("\\DosDevices\\");
const WCHAR kParityLetters[] = KM_WTEXT("NOEMS");

// A port name is one plain path component: it is joined into an object
// name and used as a value name and value data, so anything that could name
// another object or key is refused.
constexpr ULONG kMaxPortNameChars = 32;

BOOLEAN IsPlainPortName(const WCHAR *name) {
    ULONG length = 0;
    for (; name[length] != UNICODE_NULL; ++length) {
        const WCHAR c = name[length];
        if (length >= kMaxPortNameChars || c <= 0x20 || c >= 0x7F || c == '\\' || c == '/' || c == ':') return FALSE;
        if (c == '.' && length > 0 && name[length - 1] == '.') return FALSE;
    }
    return length != 0 && !(length == 1 && name[0] == '.');
}

const WCHAR *StopBitsText(UCHAR code) {
    switch (code) {
        case 1: return KM_WTEXT("1.5");
        case 2: return KM_WTEXT("2");
        default: return KM_WTEXT("1");
    }
}

// The defaults are written once per installation: the value that asks for
// them is consumed.
void WritePortDefaults(VORNMODEM_SERIAL_STATE *state, PDEVICE_OBJECT pdo, const WCHAR *portName) {
    ULONG ignored;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, kOverrideValue, &ignored))) return;
    VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, kOverrideValue, NULL);
    const WCHAR parity = state->Parity < sizeof(kParityLetters) / sizeof(WCHAR) - 1 ? kParityLetters[state->Parity]
                                                                                    : kParityLetters[0];
    UNICODE_STRING settings = {0, 0, NULL}, valueName = {0, 0, NULL};
    NTSTATUS status = VORNUSB_FormatStringWith(&settings, TRUE, KM_WTEXT("%lu,%lc,%ld,%ls"), state->BaudRate, parity,
                                               (ULONG)state->WordLength, StopBitsText(state->StopBits));
    if (NT_SUCCESS(status)) status = VORNUSB_FormatStringWith(&valueName, TRUE, KM_WTEXT("%ls:"), portName);
    if (NT_SUCCESS(status))
        RtlWriteRegistryValue(RTL_REGISTRY_WINDOWS_NT, kPortsKey, valueName.Buffer, REG_SZ, settings.Buffer,
                              settings.Length + sizeof(WCHAR));
    VORNUSB_FreeString(&settings);
    VORNUSB_FreeString(&valueName);
}

// The DOS link in place of the framework's link name. The link is deleted
// at removal only when this device created it.
NTSTATUS LinkPortName(VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state, const WCHAR *portName) {
    VORNUSB_FreeString(&extension->SymbolicLinkName);
    NTSTATUS status = VORNUSB_ConcatStrings(&extension->SymbolicLinkName, kDosDevicesPrefix, portName, KM_WTEXT(""));
    if (!NT_SUCCESS(status)) return status;
    state->DosLinkOwned = NT_SUCCESS(IoCreateSymbolicLink(&extension->SymbolicLinkName, &extension->DeviceName));
    return STATUS_SUCCESS;
}

}  // namespace

const GUID VORNMODEM_ComPortInterfaceGuid = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

const WCHAR VORNMODEM_SerialCommKey[] = KM_WTEXT("SerialComm");

const WCHAR *VORNMODEM_LastPathComponent(const UNICODE_STRING *path) {
    const WCHAR *last = path->Buffer;
    for (ULONG i = 0; i < path->Length / sizeof(WCHAR); ++i)
        if (path->Buffer[i] == '\\') last = &path->Buffer[i + 1];
    return last;
}

NTSTATUS VORNMODEM_RegisterComPort(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (extension == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
    if (!VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(extension))) return STATUS_SUCCESS;
    VORNUSB_INTERFACE_ROUTINES routines;
    if (!VORNUSB_FindInterfaceRoutines(&routines)) return STATUS_SUCCESS;

    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    WCHAR *portName = NULL;
    if (!NT_SUCCESS(VORNUSB_ReadRegistryString(pdo, PLUGPLAY_REGKEY_DEVICE, kPortNameValue, &portName)))
        VORNUSB_ReadRegistryString(pdo, PLUGPLAY_REGKEY_DEVICE, kIdentifierValue, &portName);
    if (portName != NULL) {
        if (!IsPlainPortName(portName)) {
            ExFreePool(portName);
            return STATUS_OBJECT_NAME_INVALID;
        }
        WritePortDefaults(state, pdo, portName);
        NTSTATUS status = LinkPortName(extension, state, portName);
        ExFreePool(portName);
        if (!NT_SUCCESS(status)) return status;
    }

    // Without a port name the data is the framework's link name's last part.
    if (extension->SymbolicLinkName.Buffer != NULL && extension->DeviceName.Buffer != NULL) {
        const WCHAR *data = VORNMODEM_LastPathComponent(&extension->SymbolicLinkName);
        const ULONG bytes = (ULONG)((const UCHAR *)(extension->SymbolicLinkName.Buffer) +
                                    extension->SymbolicLinkName.Length - (const UCHAR *)data);
        NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, VORNMODEM_SerialCommKey,
                                                extension->DeviceName.Buffer, REG_SZ, (PVOID)data,
                                                bytes + sizeof(WCHAR));
        if (!NT_SUCCESS(status)) return status;
    }
    NTSTATUS status = routines.RegisterDeviceInterface(pdo, &VORNMODEM_ComPortInterfaceGuid, NULL,
                                                       &extension->ComPortInterfaceName);
    if (!NT_SUCCESS(status)) return status;
    return routines.SetDeviceInterfaceState(&extension->ComPortInterfaceName, TRUE);
}
