// The system-setting fixes until they are built: nothing is changed, and
// nothing is recorded for the uninstaller to undo.
#include "bus/fixes/system_fixes.h"

NTSTATUS VORNBUS_ApplyTcpWindowFix(PDEVICE_OBJECT bus) {
    UNREFERENCED_PARAMETER(bus);
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_ApplyCallerIdFix(PDEVICE_OBJECT bus) {
    UNREFERENCED_PARAMETER(bus);
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_WriteSystemSetting(PDEVICE_OBJECT bus, const WCHAR *keyPath, const WCHAR *valueName, ULONG type,
                                    ULONG value) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(keyPath);
    UNREFERENCED_PARAMETER(valueName);
    UNREFERENCED_PARAMETER(type);
    UNREFERENCED_PARAMETER(value);
    return STATUS_SUCCESS;
}
