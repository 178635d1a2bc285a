// advapi32's registry functions ("A" forms) over the machine's registry
// store: predefined keys map onto \Registry paths, statuses map onto system
// error codes, string data is converted between the ANSI code page and the
// UTF-16 the store keeps, and a key's stored DACL is checked on open.
#include <cstring>

#include "win32/key_security.h"
#include "win32/win32.h"

using sim::CurrentWin32;
using sim::Win32;

namespace {

// HKEY_CURRENT_USER is the default user's hive here, as for a service.
const char *PredefinedPath(HKEY key) {
    // A null result means "not a predefined key"; RootKey then takes the value for a real handle,
    // and RegCloseKey closes it as one.
    if (key == HKEY_LOCAL_MACHINE) return "\\Registry\\Machine";
    if (key == HKEY_USERS) return "\\Registry\\User";
    if (key == HKEY_CURRENT_USER) return "\\Registry\\User\\.DEFAULT";
    if (key == HKEY_CLASSES_ROOT) return "\\Registry\\Machine\\Software\\Classes";
    return nullptr;
}

// Only STATUS_SUCCESS itself becomes ERROR_SUCCESS. A status without a case here, even another
// success code, comes out as ERROR_INVALID_PARAMETER, so a new status from the store needs its own
// line.
LSTATUS FromStatus(NTSTATUS s) {
    switch (s) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    // NT refuses to delete a key that still has subkeys with access denied.
    case STATUS_CANNOT_DELETE: return ERROR_ACCESS_DENIED;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_KEY_DELETED: return ERROR_KEY_DELETED;
    case STATUS_NO_MORE_ENTRIES: return ERROR_NO_MORE_ITEMS;
    case STATUS_BUFFER_OVERFLOW:
    case STATUS_BUFFER_TOO_SMALL: return ERROR_MORE_DATA;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD: return ERROR_INVALID_NAME;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// Null and "" both give an empty string, so callers that don't reject null treat a null name like
// an empty one: no subkey, or the unnamed value.
std::u16string Wide(LPCSTR s) { return s ? Win32::AnsiToWide(s, strlen(s)) : std::u16string(); }

// The types whose bytes are converted between code page and UTF-16; data of other types passes
// through unchanged.
bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A handle the caller passed: a predefined key is opened for the call and
// closed after it by the guard.
struct RootKey {
    Win32 &w;
    HANDLE handle = nullptr;
    // Set only when the constructor opened the handle itself, so the destructor doesn't close a
    // handle that belongs to the caller.
    bool temporary = false;
    NTSTATUS status = STATUS_SUCCESS;
    // The constructor can't return an error, so it leaves one in `status`; callers check that
    // before they use `handle`.
    RootKey(Win32 &win, HKEY key) : w(win) {
        if (const char *path = PredefinedPath(key)) {
            // The root is created first so that the open below finds it; the result is not looked
            // at because the open reports a failure.
            w.Reg().CreateKey(path);
            status = w.Reg().NtOpenKey(nullptr, sim::Registry::Widen(path), KEY_ALL_ACCESS, false, &handle);
            temporary = NT_SUCCESS(status);
        } else {
            handle = reinterpret_cast<HANDLE>(key);
            if (!w.Reg().IsHandle(handle)) status = STATUS_INVALID_HANDLE;
        }
    }
    ~RootKey() {
        if (temporary) w.Reg().NtClose(handle);
    }
    // With a handle on \Registry\Machine, "Software" gives \Registry\Machine\Software. An empty
    // `sub` gives the handle's own path, with no separator added.
    std::u16string Path(const std::u16string &sub) const {
        std::u16string p = w.Reg().HandlePath(handle);
        if (!sub.empty()) p += u"\\" + sub;
        return p;
    }
};

// The stored DACL of the key at `path` (if it exists) must grant `desired`.
bool AccessAllowed(Win32 &w, const std::u16string &path, REGSAM desired) {
    auto blob = w.Reg().Security(sim::Registry::Narrow(path));
    if (!blob) return true;  // missing: the open itself reports that
    return sim::KeyAccessGranted(w, *blob, desired);
}

// `Software\Test\\` becomes `Software\Test`, and a lone `\` becomes empty, which names the root
// key itself. RegCreateKeyExA relies on this: a trailing separator would give its loop an empty
// last part.
std::u16string Trim(const std::u16string &sub) {
    std::u16string s = sub;
    while (!s.empty() && s.back() == u'\\') s.pop_back();  // a trailing '\' names the same key
    return s;
}

}  // namespace

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    Win32 &w = CurrentWin32();
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    std::u16string sub = Trim(Wide(lpSubKey));
    // The WOW64 bits pick a registry view and are not access rights, so they are dropped before
    // the DACL check and before the handle's rights are recorded.
    REGSAM access = samDesired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    if (!w.Reg().KeyExists(sim::Registry::Narrow(root.Path(sub)))) {
        // The open below reports the right code for a missing key or parent.
    } else if (!AccessAllowed(w, root.Path(sub), access)) {
        return ERROR_ACCESS_DENIED;
    }
    HANDLE out = nullptr;
    // The open takes the subkey relative to the root handle, while the DACL check above needed the
    // full path.
    NTSTATUS s = w.Reg().NtOpenKey(root.handle, sub, access, false, &out);
    if (!NT_SUCCESS(s)) return FromStatus(s);
    // The rights granted are kept per handle, for later checks on that handle; RegCloseKey removes
    // the entry.
    w.keyRights[out] = sim::MapKeyAccess(access);
    *phkResult = reinterpret_cast<HKEY>(out);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    Win32 &w = CurrentWin32();
    // Unlike RegOpenKeyExA, a null subkey is refused here; an empty one is accepted.
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    std::u16string sub = Trim(Wide(lpSubKey));
    REGSAM access = samDesired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    // An existing key is opened, not created, so its DACL must grant the request just as in
    // RegOpenKeyExA.
    if (w.Reg().KeyExists(sim::Registry::Narrow(root.Path(sub))) && !AccessAllowed(w, root.Path(sub), access))
        return ERROR_ACCESS_DENIED;
    // Win32 creates every missing key on the way, one level at a time.
    std::u16string className = Wide(lpClass);
    HANDLE current = root.handle;
    // False while `current` is the root handle, which belongs to the guard or the caller and must
    // not be closed by the loop.
    bool ownCurrent = false;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    size_t start = 0;
    NTSTATUS s = STATUS_SUCCESS;
    // For `A\B\C` the parts start at 0, 2 and 4: A and B are opened or created with
    // KEY_CREATE_SUB_KEY only, C with the caller's access and class. The body runs at least once,
    // so an empty subkey makes one call with an empty part.
    do {
        size_t end = sub.find(u'\\', start);
        std::u16string part = sub.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        bool last = end == std::u16string::npos;
        HANDLE next = nullptr;
        ULONG disp = 0;
        s = w.Reg().NtCreateKey(current, part, last ? access : KEY_CREATE_SUB_KEY,
                                last && lpClass ? &className : nullptr, dwOptions, false, &next, &disp);
        // The parent is closed once the child call has returned and before its status is checked,
        // so a failure at a deeper level leaks no handle. Levels already created stay in the
        // store.
        if (ownCurrent) w.Reg().NtClose(current);
        if (!NT_SUCCESS(s)) return FromStatus(s);
        current = next;
        ownCurrent = true;
        // The caller hears about the final key only: if A was created but C already existed, the
        // disposition is that of C.
        if (last) disposition = disp;
        start = last ? std::u16string::npos : end + 1;
    } while (start != std::u16string::npos);
    // Only the final handle gets an entry; those of the levels above were closed in the loop
    // without ever having one.
    w.keyRights[current] = sim::MapKeyAccess(access);
    *phkResult = reinterpret_cast<HKEY>(current);
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    // Predefined keys are opened afresh by RootKey for each call, so there is nothing to close.
    if (PredefinedPath(hKey)) return ERROR_SUCCESS;
    Win32 &w = CurrentWin32();
    // The entry goes before the handle does, so a later handle with the same value can't inherit
    // these rights.
    w.keyRights.erase(reinterpret_cast<HANDLE>(hKey));
    return FromStatus(w.Reg().NtClose(reinterpret_cast<HANDLE>(hKey)));
}

namespace {

// A stored value's bytes as the "A" functions return them.
std::vector<uint8_t> AnsiData(const sim::RegValue &v) {
    if (!IsString(v.type)) return v.data;
    // The length is given in UTF-16 units, so an odd last byte is dropped: 7 stored bytes convert
    // as 3 units. No terminator is added here; one comes back only if it was stored.
    std::string a = Win32::WideToAnsi(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
    return std::vector<uint8_t>(a.begin(), a.end());
}

// Copies data out as RegQueryValueEx and RegEnumValue do.
LSTATUS CopyOut(const std::vector<uint8_t> &data, LPBYTE lpData, LPDWORD lpcbData) {
    // With both pointers null the caller wants no data, perhaps only the type, and that succeeds;
    // a buffer without a size can't be filled.
    if (!lpcbData) return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // The caller's capacity is saved before the needed size overwrites it. With room for 4 and 6
    // bytes of data, the caller gets 6 and ERROR_MORE_DATA, and nothing is copied.
    DWORD room = *lpcbData;
    *lpcbData = DWORD(data.size());
    if (!lpData) return ERROR_SUCCESS;
    if (room < data.size()) return ERROR_MORE_DATA;
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!data.empty()) memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    Win32 &w = CurrentWin32();
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    sim::RegValue v;
    NTSTATUS s = w.Reg().NtQueryValueKey(root.handle, Wide(lpValueName), nullptr, &v);
    if (!NT_SUCCESS(s)) return FromStatus(s);
    // Set before the copy, so the type is known even when the answer is ERROR_MORE_DATA or only
    // the size was asked for.
    if (lpType) *lpType = v.type;
    // Sizes are those of the converted data: "abc" with its terminator takes 8 bytes in the store
    // and is reported as 4.
    return CopyOut(AnsiData(v), lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                              DWORD cbData) {
    Win32 &w = CurrentWin32();
    if (Reserved || (!lpData && cbData)) return ERROR_INVALID_PARAMETER;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    // Declared outside the `if` because `data` points into it until the store call below.
    std::u16string wide;
    const void *data = lpData;
    size_t size = cbData;
    if (IsString(dwType)) {
        // The caller's count is used rather than strlen, so the inner terminators of a
        // REG_MULTI_SZ are passed on, and a final terminator is stored only if it was counted.
        wide = Win32::AnsiToWide(reinterpret_cast<const char *>(lpData), cbData);
        data = wide.data();
        size = wide.size() * 2;
    }
    return FromStatus(w.Reg().NtSetValueKey(root.handle, Wide(lpValueName), dwType, data, size));
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    Win32 &w = CurrentWin32();
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    return FromStatus(w.Reg().NtDeleteValueKey(root.handle, Wide(lpValueName)));
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    Win32 &w = CurrentWin32();
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    // The caller's handle rights do not matter; the subkey is opened for DELETE.
    HKEY sub = nullptr;
    // Going through RegOpenKeyExA resolves predefined keys and checks the subkey's DACL for
    // DELETE.
    LSTATUS r = RegOpenKeyExA(hKey, lpSubKey, 0, DELETE, &sub);
    if (r != ERROR_SUCCESS) return r;
    NTSTATUS s = w.Reg().NtDeleteKey(reinterpret_cast<HANDLE>(sub));
    // RegCloseKey rather than NtClose, since the open above also recorded rights for this handle.
    // The delete's status was saved first and is what the caller gets.
    RegCloseKey(sub);
    return FromStatus(s);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, void *lpftLastWriteTime) {
    Win32 &w = CurrentWin32();
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    sim::RegKeyInfo info;
    NTSTATUS s = w.Reg().NtEnumerateKey(root.handle, dwIndex, &info);
    if (!NT_SUCCESS(s)) return FromStatus(s);
    // Converted before the size check, since the caller's size counts ANSI characters. "Run" needs
    // room for 4 and is reported as 3; if it doesn't fit, the size is left as it was, unlike in
    // CopyOut.
    std::string name = Win32::WideToAnsi(info.name.data(), info.name.size());
    // The size is in characters, the terminator included on the way in and
    // left out on the way back.
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = DWORD(name.size());
    // The class is returned only when both pointers are given. If it doesn't fit, the call fails
    // although the name and its length were already written.
    if (lpClass && lpcchClass) {
        std::string cls = Win32::WideToAnsi(info.className.data(), info.className.size());
        if (cls.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
        memcpy(lpClass, cls.c_str(), cls.size() + 1);
        *lpcchClass = DWORD(cls.size());
    }
    if (lpftLastWriteTime) memcpy(lpftLastWriteTime, &info.lastWriteTime, sizeof(FILETIME));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    Win32 &w = CurrentWin32();
    if (!lpValueName || !lpcchValueName || lpReserved) return ERROR_INVALID_PARAMETER;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    std::u16string wname;
    sim::RegValue v;
    NTSTATUS s = w.Reg().NtEnumerateValueKey(root.handle, dwIndex, &wname, &v);
    if (!NT_SUCCESS(s)) return FromStatus(s);
    std::string name = Win32::WideToAnsi(wname.data(), wname.size());
    // The name is checked first; if it is too long, neither the type nor the data is touched.
    if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    memcpy(lpValueName, name.c_str(), name.size() + 1);
    *lpcchValueName = DWORD(name.size());
    if (lpType) *lpType = v.type;
    return CopyOut(AnsiData(v), lpData, lpcbData);
}

LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    Win32 &w = CurrentWin32();
    if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    // Reading a key's security needs READ_CONTROL on the handle.
    if (!sim::HandleHasAccess(w, root.handle, READ_CONTROL)) return ERROR_ACCESS_DENIED;
    auto blob = w.Reg().Security(sim::Registry::Narrow(w.Reg().HandlePath(root.handle)));
    // A key with no stored descriptor is treated as having an empty one.
    std::vector<uint8_t> sd = sim::SelectSecurity(blob ? *blob : std::vector<uint8_t>(), SecurityInformation);
    DWORD room = *lpcbSecurityDescriptor;
    *lpcbSecurityDescriptor = DWORD(sd.size());
    // The needed size is already written, so a call with a null buffer works as a size query, but
    // it answers ERROR_INSUFFICIENT_BUFFER where CopyOut would report success.
    if (!pSecurityDescriptor || room < sd.size()) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(pSecurityDescriptor, sd.data(), sd.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    Win32 &w = CurrentWin32();
    if (!pSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    RootKey root(w, hKey);
    if (!NT_SUCCESS(root.status)) return FromStatus(root.status);
    // The rights add up: setting DACL and owner together needs both WRITE_DAC and WRITE_OWNER on
    // the handle.
    ACCESS_MASK need = 0;
    if (SecurityInformation & DACL_SECURITY_INFORMATION) need |= WRITE_DAC;
    if (SecurityInformation & OWNER_SECURITY_INFORMATION) need |= WRITE_OWNER;
    if (!sim::HandleHasAccess(w, root.handle, need)) return ERROR_ACCESS_DENIED;
    std::string path = sim::Registry::Narrow(w.Reg().HandlePath(root.handle));
    auto blob = w.Reg().Security(path);
    std::vector<uint8_t> merged;
    // The new parts are merged with the stored descriptor into a separate buffer, so a descriptor
    // that is refused leaves the stored one unchanged.
    if (!sim::MergeSecurity(blob ? *blob : std::vector<uint8_t>(), pSecurityDescriptor, SecurityInformation, &merged))
        return ERROR_INVALID_SECURITY_DESCR;
    w.Reg().SetSecurity(path, std::move(merged));
    return ERROR_SUCCESS;
}
