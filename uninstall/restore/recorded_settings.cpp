// The restore of the system settings the bus driver changed, from its undo
// record: SystemUpdates_NewValues holds what it wrote, one value per setting
// named by the setting's kernel path and value name; SystemUpdates_Original
// Values holds what the setting held before. A setting that still holds
// what the driver wrote gets its old value back, or loses the value when it
// had none; one the user has changed since keeps the user's value.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/removal/removal.h"
#include "uninstall/restore/recorded_settings.h"

namespace {

#define RECORD_NAME_MAX 1024  // 1,023 characters and the terminator
#define RECORD_DATA_MAX RECORDED_DATA_MAX
#define RECORD_PATH_MAX 1024

LPCSTR ClassRoot(INT osCode) {
    return osCode >= 3 && osCode <= 5 ? "System\\CurrentControlSet\\Services\\Class"
                                      : "System\\CurrentControlSet\\Control\\Class";
}

BOOL RecordPath(const UninstallContext *context, LPCSTR keyName, BOOL fullPath, LPCSTR subkey, LPSTR out) {
    HRESULT made = fullPath ? StringCchPrintfA(out, RECORD_PATH_MAX, "%s\\%s", keyName, subkey)
                            : StringCchPrintfA(out, RECORD_PATH_MAX, "%s\\%s\\%s", ClassRoot(context->OsCode),
                                               keyName, subkey);
    return SUCCEEDED(made);
}

// A string's text with at most one terminator dropped: the driver writes
// its texts with or without one.
DWORD TextSize(DWORD type, const BYTE *data, DWORD size) {
    return type == REG_SZ && size > 0 && data[size - 1] == 0 ? size - 1 : size;
}

BOOL SameValue(DWORD typeA, const BYTE *a, DWORD sizeA, DWORD typeB, const BYTE *b, DWORD sizeB) {
    if (typeA != typeB) return FALSE;
    sizeA = TextSize(typeA, a, sizeA);
    sizeB = TextSize(typeB, b, sizeB);
    return sizeA == sizeB && (sizeA == 0 || memcmp(a, b, sizeA) == 0);
}

}  // namespace

DWORD RestoreOneSystemUpdate(UninstallContext *context, LPCSTR recordName, DWORD newType, const BYTE *newData,
                             DWORD newSize, DWORD oldType, const BYTE *oldData, DWORD oldSize) {
    RecordedSetting setting;
    DWORD parsed = ParseRecordName(recordName, &setting);
    if (parsed != ERROR_SUCCESS) return parsed;
    // An old value of any type counts, REG_NONE and empty data included:
    // the setting held it.
    BOOL hasOld = oldData != nullptr;
    // Only the settings the bus driver's fixes change, in the forms they
    // write; any other name the record holds is left alone.
    if (!IsRecordableSetting(&setting, newType, newSize, hasOld, oldSize)) return ERROR_ACCESS_DENIED;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(setting.Root, setting.KeyPath, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return DWORD(status);
    BYTE current[RECORD_DATA_MAX];
    DWORD currentType = REG_NONE, currentSize = sizeof current;
    status = RegQueryValueExA(key, setting.ValueName, nullptr, &currentType, current, &currentSize);
    if (status == ERROR_SUCCESS && SameValue(currentType, current, currentSize, newType, newData, newSize)) {
        status = hasOld ? RegSetValueExA(key, setting.ValueName, 0, oldType, oldData, oldSize)
                        : RegDeleteValueA(key, setting.ValueName);
    } else {
        status = ERROR_SUCCESS;  // changed since, or gone: the user's state stays
    }
    RegCloseKey(key);
    return DWORD(status);
}

DWORD RestoreSystemUpdates(UninstallContext *context, LPCSTR keyName, BOOL fullPath) {
    CHAR newPath[RECORD_PATH_MAX], oldPath[RECORD_PATH_MAX];
    if (!RecordPath(context, keyName, fullPath, "SystemUpdates_NewValues", newPath) ||
        !RecordPath(context, keyName, fullPath, "SystemUpdates_OriginalValues", oldPath))
        return ERROR_BUFFER_OVERFLOW;
    HKEY newValues = nullptr, oldValues = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, newPath, 0, KEY_READ, &newValues);
    if (status != ERROR_SUCCESS) return DWORD(status);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, oldPath, 0, KEY_READ, &oldValues) != ERROR_SUCCESS) oldValues = nullptr;
    auto *buffers = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, RECORD_NAME_MAX + 2 * RECORD_DATA_MAX));
    if (!buffers) status = ERROR_NOT_ENOUGH_MEMORY;
    auto *name = reinterpret_cast<LPSTR>(buffers);
    BYTE *newData = buffers + RECORD_NAME_MAX, *oldData = newData + RECORD_DATA_MAX;
    for (DWORD index = 0; buffers; ++index) {
        DWORD nameLength = RECORD_NAME_MAX, newType = REG_NONE, newSize = RECORD_DATA_MAX;
        LSTATUS read = RegEnumValueA(newValues, index, name, &nameLength, nullptr, &newType, newData, &newSize);
        // One value beyond the limits is skipped; the rest still count.
        if (read == ERROR_MORE_DATA) continue;
        if (read != ERROR_SUCCESS) break;
        DWORD oldType = REG_NONE, oldSize = RECORD_DATA_MAX;
        LSTATUS old = oldValues ? RegQueryValueExA(oldValues, name, nullptr, &oldType, oldData, &oldSize)
                                : ERROR_FILE_NOT_FOUND;
        if (old == ERROR_FILE_NOT_FOUND) {
            status = LSTATUS(RestoreOneSystemUpdate(context, name, newType, newData, newSize, REG_NONE, nullptr, 0));
        } else if (old == ERROR_SUCCESS) {
            status = LSTATUS(RestoreOneSystemUpdate(context, name, newType, newData, newSize, oldType, oldData, oldSize));
        } else {
            // An old value that cannot be read is not "none": deleting the
            // setting would lose it.
            status = old;
        }
    }
    if (buffers) HeapFree(GetProcessHeap(), 0, buffers);
    if (oldValues) RegCloseKey(oldValues);
    RegCloseKey(newValues);
    return DWORD(status);
}
