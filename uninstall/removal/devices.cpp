// The NT family's devices: the present devices of the product's interface
// class are disabled, then every device whose first hardware ID is the
// product's has its recorded settings restored and is removed.
#include "uninstall/discovery/discovery.h"
#include "uninstall/removal/removal.h"

namespace {

// DI_NEEDRESTART or DI_NEEDREBOOT in the device's install parameters.
void NoteRestartNeed(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device) {
    SP_DEVINSTALL_PARAMS_A params;
    ZeroMemory(&params, sizeof params);
    params.cbSize = sizeof params;
    if (SetupDiGetDeviceInstallParamsA(set, device, &params) && (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)))
        context->RebootNeeded = 1;
}

BOOL DisableOne(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device) {
    SP_PROPCHANGE_PARAMS change;
    ZeroMemory(&change, sizeof change);
    change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_DISABLE;
    change.Scope = DICS_FLAG_GLOBAL;
    change.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsA(set, device, &change.ClassInstallHeader, sizeof change) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, device))
        return FALSE;
    NoteRestartNeed(context, set, device);
    return TRUE;
}

}  // namespace

BOOL DisableInterfaceDevices(UninstallContext *context) {
    GUID productClass;
    if (!ParseGuidText(context->Record->ProductGuid, &productClass)) return FALSE;
    HDEVINFO set = SetupDiGetClassDevsA(&productClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    DWORD failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0;; ++index) {
        ZeroMemory(&device, sizeof device);
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
        if (!DisableOne(context, set, &device)) ++failures;
    }
    SetupDiDestroyDeviceInfoList(set);
    return failures == 0;
}

BOOL RemoveMatchingDevices(UninstallContext *context) {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    DWORD failures = 0;
    SP_DEVINFO_DATA device;
    CHAR driver[UNINSTALL_TEXT_MAX];
    for (DWORD index = 0; NextMatchingDevice(set, &index, &device, context);) {
        // The settings come back while the driver key that records them is
        // still there; the removal deletes it.
        if (ReadDriverKeyName(set, &device, driver, sizeof driver)) RestoreSystemUpdates(context, driver, FALSE);
        if (SetupDiCallClassInstaller(DIF_REMOVE, set, &device))
            NoteRestartNeed(context, set, &device);
        else
            ++failures;
    }
    return SetupDiDestroyDeviceInfoList(set) && failures == 0;
}
