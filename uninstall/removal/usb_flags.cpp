// The USB serial-number exceptions the installer wrote, one value per
// vendor and product: "IgnoreHWSerNum" + both numbers in upper-case hex.
#include "uninstall/discovery/discovery.h"
#include "uninstall/removal/removal.h"

BOOL DeleteIgnoreHwSerNumValues(UninstallListNode *vidPidList) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\UsbFlags", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    BOOL any = FALSE;
    for (UninstallListNode *entry = vidPidList; entry; entry = entry->Next) {
        DWORD vendor = 0, product = 0;
        BOOL hasProduct = FALSE;
        // A vendor alone names no exception.
        if (!ParseVidPidEntry(entry->Text, &vendor, &product, &hasProduct) || !hasProduct) continue;
        CHAR name[32];
        if (FAILED(StringCchPrintfA(name, sizeof name, "IgnoreHWSerNum%04X%04X", unsigned(vendor), unsigned(product))))
            continue;
        if (RegDeleteValueA(key, name) == ERROR_SUCCESS) any = TRUE;
    }
    RegCloseKey(key);
    return any;
}
