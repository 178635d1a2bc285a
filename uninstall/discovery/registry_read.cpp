// Registry reads of the discovery: subkey names, string values (checked
// against the buffer they land in, terminated here whatever the registry
// holds) and key existence, all under HKEY_LOCAL_MACHINE for reading.
#include "uninstall/discovery/discovery_internal.h"

HKEY OpenKeyRead(LPCSTR path) {
    HKEY key = nullptr;
    if (!path || RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

BOOL KeyExists(LPCSTR path) {
    HKEY key = OpenKeyRead(path);
    if (!key) return FALSE;
    RegCloseKey(key);
    return TRUE;
}

BOOL ReadSubkeyNames(HKEY key, UninstallListNode **list) {
    if (!key) return FALSE;
    BOOL any = FALSE;
    CHAR name[UNINSTALL_TEXT_MAX];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (length >= sizeof name) break;
        name[length] = '\0';
        if (AddListText(list, name)) any = TRUE;
    }
    RegCloseKey(key);
    return any;
}

BOOL ReadSubkeyNamesAt(LPCSTR path, UninstallListNode **list) { return ReadSubkeyNames(OpenKeyRead(path), list); }

// The value's bytes must fit the buffer with their terminator; a string
// stored without one is cut at the buffer's end only when a NUL lies inside.
BOOL QueryStringValue(HKEY key, LPCSTR valueName, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return FALSE;
    buffer[0] = '\0';
    if (!key) return FALSE;
    DWORD type = REG_NONE, bytes = size;
    if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) || bytes > size) {
        buffer[0] = '\0';
        return FALSE;
    }
    if (bytes < size) {
        buffer[bytes] = '\0';
        return TRUE;
    }
    for (DWORD i = 0; i < size; ++i)
        if (buffer[i] == '\0') return TRUE;
    buffer[0] = '\0';  // no room for the terminator: too long
    return FALSE;
}

BOOL ReadStringValue(LPCSTR valueName, LPSTR buffer, DWORD size, HKEY key) {
    BOOL read = QueryStringValue(key, valueName, buffer, size);
    if (key) RegCloseKey(key);
    return read;
}

BOOL ReadStringAt(LPCSTR path, LPCSTR valueName, LPSTR buffer, DWORD size) {
    return ReadStringValue(valueName, buffer, size, OpenKeyRead(path));
}

BOOL HasSubkey(HKEY key, LPCSTR name) {
    HKEY sub = nullptr;
    if (!name || RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return FALSE;
    RegCloseKey(sub);
    return TRUE;
}

BOOL HasThirdPartyProvider(HKEY driverKey) {
    CHAR provider[UNINSTALL_TEXT_MAX];
    return QueryStringValue(driverKey, "ProviderName", provider, sizeof provider) && !EqualNoCase(provider, "Microsoft");
}
