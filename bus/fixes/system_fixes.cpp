// The fixes in the order the device add runs them, the TCP window-size
// override among them, and the end of the record keys' open time.
#include "bus/device/bus_context.h"
#include "bus/fixes/system_fixes.h"

NTSTATUS VORNBUS_ApplyTcpWindowOverride(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    ULONG window = 0;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               KM_WTEXT("VORN_TcpWindowSize_Override"), &window)) ||
        window == 0)
        return STATUS_SUCCESS;
    const ULONG version = VORNUSB_SystemVersionOf(extension);
    if (version != 4 && version != 5) return STATUS_SUCCESS;
    return VORNBUS_WriteSystemSetting(bus, VORNBUS_TCPIP_PARAMETERS_KEY, KM_WTEXT("TcpWindowSize"), REG_DWORD, window);
}

// Their results are not the add's business.
void VORNBUS_ApplySystemFixes(PDEVICE_OBJECT bus) {
    VORNBUS_ApplyTcpWindowFix(bus);
    VORNBUS_ApplyTcpWindowOverride(bus);
    VORNBUS_ApplyCallerIdFix(bus);
    VORNBUS_CloseSystemUpdatesKeys(bus);
}
