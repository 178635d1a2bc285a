// Registry removal: key trees under HKEY_LOCAL_MACHINE, single values (with
// a temporary grant on a key whose DACL keeps the administrator out, always
// taken back), and the string-value writer.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/removal/removal.h"

namespace {

// The key's security descriptor with its DACL, from the process heap.
PSECURITY_DESCRIPTOR ReadKeyDacl(LPCSTR path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL, &key) != ERROR_SUCCESS) return nullptr;
    DWORD size = 0;
    PSECURITY_DESCRIPTOR saved = nullptr;
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size) == ERROR_INSUFFICIENT_BUFFER && size > 0)
        saved = HeapAlloc(GetProcessHeap(), 0, size);
    if (saved && RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved, &size) != ERROR_SUCCESS) {
        HeapFree(GetProcessHeap(), 0, saved);
        saved = nullptr;
    }
    RegCloseKey(key);
    return saved;
}

BOOL PutKeyDacl(LPCSTR path, PSECURITY_DESCRIPTOR descriptor) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC, &key) != ERROR_SUCCESS) return FALSE;
    BOOL put = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
    RegCloseKey(key);
    return put;
}

BOOL DeleteOneValue(const UninstallValueNode *entry) {
    HKEY key = nullptr;
    LSTATUS opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry->KeyPath, 0, KEY_ALL_ACCESS, &key);
    PSECURITY_DESCRIPTOR saved = nullptr;
    if (opened == ERROR_ACCESS_DENIED) {
        saved = ReadKeyDacl(entry->KeyPath);
        // Deleting a value needs KEY_SET_VALUE and nothing more.
        if (saved && GrantInteractiveFullAccess(entry->KeyPath, saved))
            opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry->KeyPath, 0, KEY_SET_VALUE, &key);
    }
    BOOL deleted = opened == ERROR_SUCCESS && RegDeleteValueA(key, entry->ValueName) == ERROR_SUCCESS;
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    // The key's own DACL comes back whatever happened on the way, and a
    // restore that did not work counts as a failure.
    if (saved) {
        if (!PutKeyDacl(entry->KeyPath, saved)) deleted = FALSE;
        HeapFree(GetProcessHeap(), 0, saved);
    }
    return deleted;
}

}  // namespace

BOOL DeleteRegistryTree(LPCSTR path) {
    UninstallListNode *subkeys = nullptr;
    ReadSubkeyNames(OpenKeyRead(path), &subkeys);
    auto *child = static_cast<LPSTR>(HeapAlloc(GetProcessHeap(), 0, UNINSTALL_TEXT_MAX));
    for (UninstallListNode *sub = subkeys; sub && child; sub = sub->Next)
        if (JoinPath(child, UNINSTALL_TEXT_MAX, path, sub->Text)) DeleteRegistryTree(child);
    if (child) HeapFree(GetProcessHeap(), 0, child);
    FreeList(&subkeys);
    LPCSTR last = LastBackslash(path);
    if (!last) return FALSE;
    CHAR parent[UNINSTALL_TEXT_MAX];
    size_t length = size_t(last - path);
    if (length >= sizeof parent) return FALSE;
    memcpy(parent, path, length);
    parent[length] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return FALSE;
    BOOL deleted = RegDeleteKeyA(key, last + 1) == ERROR_SUCCESS;
    RegCloseKey(key);
    return deleted;
}

BOOL DeleteRegistryValues(UninstallValueNode *list) {
    BOOL all = TRUE;
    for (UninstallValueNode *entry = list; entry; entry = entry->Next)
        if (!DeleteOneValue(entry)) all = FALSE;
    return all;
}

// One entry appended to the key's own DACL: the rest of the key's
// protection stays as it was while the grant lasts.
BOOL GrantInteractiveFullAccess(LPCSTR path, PSECURITY_DESCRIPTOR saved) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // A missing or NULL DACL denies nobody: there is nothing to grant.
    if (!saved || !GetSecurityDescriptorDacl(saved, &present, &dacl, &defaulted) || !present || !dacl) return FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
        return FALSE;
    DWORD size = DWORD(dacl->AclSize) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(administrators);
    BOOL granted = FALSE;
    auto *grant = size <= 0xFFFF ? static_cast<PACL>(HeapAlloc(GetProcessHeap(), 0, size)) : nullptr;
    if (grant) {
        memcpy(grant, dacl, dacl->AclSize);
        grant->AclSize = WORD(size);
        SECURITY_DESCRIPTOR descriptor;
        granted = AddAccessAllowedAce(grant, ACL_REVISION, KEY_SET_VALUE, administrators) &&
                  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                  SetSecurityDescriptorDacl(&descriptor, TRUE, grant, FALSE) && PutKeyDacl(path, &descriptor);
        HeapFree(GetProcessHeap(), 0, grant);
    }
    FreeSid(administrators);
    return granted;
}

void SetStringValue(HKEY key, LPCSTR valueName, LPCSTR text) {
    RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), DWORD(TextLength(text) + 1));
}
