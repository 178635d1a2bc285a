// The NT family's device search: every device the system knows, present or
// not, whose first hardware ID is the product's; then the OEM INF files of
// their drivers, or, when no device matched, the scan of the INF directory.
#include "uninstall/discovery/discovery_internal.h"

#define HARDWARE_ID_PROPERTY_MAX 2048
#define INF_PATH_VALUE_MAX 128

// The first ID of the device's hardware-ID list, cut to a list text. A list
// longer than the buffer is read again whole, so its first ID is never lost
// or read past the data.
BOOL ReadFirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA *device, LPSTR id, size_t size) {
    BYTE buffer[HARDWARE_ID_PROPERTY_MAX];
    BYTE *data = buffer;
    DWORD type = REG_NONE, required = 0;
    BOOL read = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, buffer, sizeof buffer,
                                                  &required);
    if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER && required > sizeof buffer) {
        data = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, required));
        if (!data) return FALSE;
        read = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, data, required, &required);
    }
    if (read && (type == REG_MULTI_SZ || type == REG_SZ)) {
        size_t i = 0;
        for (; i + 1 < size && i < required && data[i]; ++i) id[i] = CHAR(data[i]);
        id[i] = '\0';
    } else {
        read = FALSE;
    }
    if (data != buffer) HeapFree(GetProcessHeap(), 0, data);
    return read && id[0];
}

BOOL ReadDriverKeyName(HDEVINFO set, SP_DEVINFO_DATA *device, LPSTR name, DWORD size) {
    DWORD type = REG_NONE, required = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_DRIVER, &type, reinterpret_cast<PBYTE>(name), size - 1,
                                           &required) ||
        type != REG_SZ || required > size - 1)
        return FALSE;
    name[required] = '\0';
    return name[0] != '\0';
}

BOOL NextMatchingDevice(HDEVINFO set, DWORD *index, SP_DEVINFO_DATA *device, const UninstallContext *context) {
    CHAR id[UNINSTALL_TEXT_MAX];
    for (;; ++*index) {
        ZeroMemory(device, sizeof *device);
        device->cbSize = sizeof *device;
        if (!SetupDiEnumDeviceInfo(set, *index, device)) return FALSE;
        if (ReadFirstHardwareId(set, device, id, sizeof id) && MatchHardwareId(id, context->VidPidList, context->IdList)) {
            ++*index;
            return TRUE;
        }
    }
}

namespace {

// A driver-key name "{class guid}\instance", split at its last '\'.
BOOL SplitDriverKeyName(LPCSTR name, GUID *classGuid, LPSTR instance, size_t size) {
    LPCSTR slash = LastBackslash(name);
    CHAR guidText[40];
    if (!slash || !slash[1] || size_t(slash - name) >= sizeof guidText) return FALSE;
    StringCchCopyA(guidText, size_t(slash - name) + 1, name);
    return ParseGuidText(guidText, classGuid) && SUCCEEDED(StringCchCopyA(instance, size, slash + 1));
}

// The driver is the product's when the installer's marker is in its key;
// otherwise only a third-party driver installed from an OEM INF is.
BOOL IsProductDriver(HKEY driverKey, LPCSTR markerName, LPCSTR infPath) {
    return HasSubkey(driverKey, markerName) || (HasThirdPartyProvider(driverKey) && HasPrefixNoCase(infPath, "OEM"));
}

}  // namespace

BOOL CollectOemInfsOfDrivers(UninstallListNode *deviceList, LPCSTR windowsDirectory, LPCSTR markerName,
                             UninstallListNode **fileList) {
    BOOL any = FALSE;
    CHAR instance[UNINSTALL_TEXT_MAX], infPath[INF_PATH_VALUE_MAX], path[UNINSTALL_PATH_MAX];
    for (UninstallListNode *n = deviceList; n; n = n->Next) {
        GUID classGuid;
        if (!SplitDriverKeyName(n->Text, &classGuid, instance, sizeof instance)) continue;
        HKEY classKey = SetupDiOpenClassRegKeyExA(&classGuid, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
        if (classKey == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) continue;
        HKEY driverKey = nullptr;
        LSTATUS opened = RegOpenKeyExA(classKey, instance, 0, KEY_READ, &driverKey);
        RegCloseKey(classKey);
        if (opened != ERROR_SUCCESS) continue;
        QueryStringValue(driverKey, "InfPath", infPath, sizeof infPath);
        BOOL taken = IsProductDriver(driverKey, markerName, infPath);
        RegCloseKey(driverKey);
        if (!taken) continue;
        any = TRUE;
        // The name becomes a deletion: only an installed OEM INF, in the
        // INF directory.
        if (IsBareInfName(infPath, TRUE) &&
            SUCCEEDED(StringCchPrintfA(path, sizeof path, "%s\\inf\\%s", windowsDirectory, infPath)))
            AddInfAndTwin(fileList, path, TRUE);
    }
    return any;
}

void FindNtDevicesAndInfs(UninstallContext *context) {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device;
    CHAR driver[UNINSTALL_TEXT_MAX];
    BOOL matched = FALSE;
    for (DWORD index = 0; NextMatchingDevice(set, &index, &device, context);)
        if (ReadDriverKeyName(set, &device, driver, sizeof driver) && AddListText(&context->DeviceList, driver))
            matched = TRUE;
    SetupDiDestroyDeviceInfoList(set);
    CHAR infDirectory[UNINSTALL_PATH_MAX];
    if (matched)
        CollectOemInfsOfDrivers(context->DeviceList, context->WindowsDirectory, context->Record->ProductGuid,
                                &context->FileList);
    else if (JoinPath(infDirectory, sizeof infDirectory, context->WindowsDirectory, "inf"))
        ScanInfDirectory(context->VidPidList, context->IdList, infDirectory, context->OsCode, &context->FileList,
                         context->SkipInfValidation);
}
