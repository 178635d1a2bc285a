// The minimum TCP receive window: where the running system keeps it, and
// raising it when it is lower than the driver key asks for.
#include "bus/fixes/system_fixes.h"

namespace {

const WCHAR kMstcp[] = KM_WTEXT("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP");

struct WindowSetting {
    const WCHAR *Key;
    const WCHAR *Value;
    ULONG Type;
};

// By system version code; FALSE where the system has no such setting.
BOOLEAN SettingFor(ULONG version, WindowSetting *setting) {
    switch (version) {
    case 2: *setting = {kMstcp, KM_WTEXT("DefaultRcvWindow"), REG_SZ}; return TRUE;
    case 3: *setting = {kMstcp, KM_WTEXT("DefaultRcvWindow"), REG_DWORD}; return TRUE;
    case 4:
    case 5: *setting = {VORNBUS_TCPIP_PARAMETERS_KEY, KM_WTEXT("GlobalMaxTcpWindowSize"), REG_DWORD}; return TRUE;
    default: return FALSE;
    }
}

}  // namespace

NTSTATUS VORNBUS_ApplyTcpWindowFix(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    ULONG minimum = 0;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               KM_WTEXT("VORN_TCPWindowSizeFix_MinValue"), &minimum)) ||
        minimum == 0)
        return STATUS_SUCCESS;
    WindowSetting setting;
    if (!SettingFor(VORNUSB_SystemVersionOf(extension), &setting)) return STATUS_SUCCESS;
    // An unreadable current value counts as none at all.
    ULONG current = 0;
    if (!NT_SUCCESS(VORNBUS_QueryAbsoluteDword(bus, setting.Key, setting.Value, &current))) current = 0;
    if (current >= minimum) return STATUS_SUCCESS;
    return VORNBUS_WriteSystemSetting(bus, setting.Key, setting.Value, setting.Type, minimum);
}
