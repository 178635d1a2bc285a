// Media Center's caller-ID handling: where Media Center is installed, its
// telephony notifications per user and its service's telephony use are
// switched off, as "VORN_MCECIDFix" asks.
#include "bus/fixes/system_fixes.h"

namespace {

#define VORNBUS_MCE_USER_NOTIFICATIONS 0x2u
#define VORNBUS_MCE_SERVICE_TELEPHONY 0x4u

const WCHAR kMediaCenter[] = KM_WTEXT("\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center");
const WCHAR kMediaCenterService[] =
    KM_WTEXT("\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service");

// Only a string Ident counts, of any length; its text is never copied, so no
// stored length or type can reach a buffer of ours.
NTSTATUS IdentIsString(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    UNREFERENCED_PARAMETER(name);
    UNREFERENCED_PARAMETER(data);
    UNREFERENCED_PARAMETER(length);
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(entryContext);
    return type == REG_SZ ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

// Success when Media Center is installed: its key holds a string Ident.
NTSTATUS CheckMediaCenter(void) {
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    table[0].QueryRoutine = IdentIsString;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = (PWSTR)KM_WTEXT("Ident");
    table[0].DefaultType = REG_NONE;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kMediaCenter, table, NULL, NULL);
}

}  // namespace

NTSTATUS VORNBUS_ApplyCallerIdFix(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    ULONG flags = 0;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               KM_WTEXT("VORN_MCECIDFix"), &flags)) ||
        flags == 0)
        return STATUS_SUCCESS;
    NTSTATUS status = CheckMediaCenter();
    if (!NT_SUCCESS(status)) return status;
    if (flags & VORNBUS_MCE_USER_NOTIFICATIONS) {
        status = VORNBUS_DisableUserTelephonyNotifications(bus);
        if (!NT_SUCCESS(status)) return status;
    }
    if (flags & VORNBUS_MCE_SERVICE_TELEPHONY)
        status = VORNBUS_WriteSystemSetting(bus, kMediaCenterService, KM_WTEXT("UseTelephony"), REG_DWORD, 0);
    return status;
}
