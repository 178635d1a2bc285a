// The product key the installer wrote (install and created directories,
// further switches, installed INF files, VID/PID entries), or, without it,
// the install directory from the product's Add/Remove Programs entry.
#include "uninstall/discovery/discovery_internal.h"

namespace {

#define INF_VALUE_MAX (MAX_PATH)  // 259 characters and the terminator
#define VIDPID_VALUE_MAX 32

// An INF value names a file that will be deleted: only an INF the system
// installed (a bare oem*.inf name, alone or in the Windows INF directory)
// is taken, resolved in the INF directory.
BOOL ResolveInstalledInf(const UninstallContext *context, LPCSTR value, LPSTR path, size_t size) {
    CHAR infDirectory[UNINSTALL_PATH_MAX], directory[UNINSTALL_PATH_MAX];
    LPCSTR slash = LastBackslash(value);
    LPCSTR name = slash ? slash + 1 : value;
    if (!IsBareInfName(name, TRUE) || !JoinPath(infDirectory, sizeof infDirectory, context->WindowsDirectory, "inf"))
        return FALSE;
    if (slash) {
        size_t length = size_t(slash - value);
        if (length >= sizeof directory) return FALSE;
        StringCchCopyA(directory, length + 1, value);
        if (!EqualNoCase(directory, infDirectory)) return FALSE;
    }
    return JoinPath(path, size, infDirectory, name);
}

// The INF is the product's when it carries the product's options string
// or lists one of the product's hardware IDs.
BOOL IsProductInf(const UninstallContext *context, LPCSTR path) {
    CHAR options[UNINSTALL_TEXT_MAX];
    if (ReadInfOptions(path, options, sizeof options)) return TRUE;
    UninstallListNode *vidPids = nullptr, *ids = nullptr;
    if (!context->VidPidList) CopyVidPidEntries(context->Record->VidPids, &vidPids);
    CopyIdEntries(context->Record->IdSubstrings, &ids);
    BOOL matched = InfListsMatchingId(path, context->OsCode, context->VidPidList ? context->VidPidList : vidPids, ids);
    FreeList(&vidPids);
    FreeList(&ids);
    return matched;
}

void ReadVidPidValues(UninstallContext *context, HKEY key) {
    CHAR name[16], entry[VIDPID_VALUE_MAX];
    DWORD vendor, product;
    BOOL hasProduct;
    for (DWORD n = 0; n <= 0xFFFF; ++n) {
        StringCchPrintfA(name, sizeof name, "VIDPID%4.4x", n);
        if (!QueryStringValue(key, name, entry, sizeof entry)) break;
        // A malformed entry would match far more than the product's devices.
        if (!ParseVidPidEntry(entry, &vendor, &product, &hasProduct)) continue;
        if (AddListText(&context->VidPidList, entry)) context->VidPidFromKey = 1;
    }
}

void ReadInfValues(UninstallContext *context, HKEY key) {
    CHAR name[8], value[INF_VALUE_MAX], path[UNINSTALL_PATH_MAX];
    for (DWORD n = 0; n <= 0xFFFF; ++n) {
        StringCchPrintfA(name, sizeof name, "%4.4x", n);
        if (!QueryStringValue(key, name, value, sizeof value)) break;
        if (!ResolveInstalledInf(context, value, path, sizeof path) || !IsProductInf(context, path)) continue;
        AddInfAndTwin(&context->FileList, path, IsNtFamily(context->OsCode));
    }
}

// Without the product key: the install directory is where the product's
// uninstall entry points.
void ReadInstallDirectoryFromEntry(UninstallContext *context) {
    CHAR path[UNINSTALL_PATH_MAX], command[UNINSTALL_PATH_MAX];
    const ProductRecord *record = context->Record;
    if (!record->ProductName || !JoinPath(path, sizeof path, DISCOVERY_UNINSTALL_KEY, record->ProductName)) return;
    if (!ReadStringAt(path, "UninstallString", command, sizeof command)) return;
    LPCSTR slash = LastBackslash(command);
    if (slash) command[slash - command] = '\0';
    StringCchCopyA(context->InstallPath, UNINSTALL_PATH_MAX, command);
}

}  // namespace

BOOL ReadProductRegistration(UninstallContext *context) {
    const ProductRecord *record = context->Record;
    LPCSTR vendor = record->VendorKeyName && record->VendorKeyName[0] ? record->VendorKeyName : "VORN";
    // Without the GUID the path would name the vendor's whole key.
    if (!record->ProductGuid || !record->ProductGuid[0] ||
        FAILED(StringCchPrintfA(context->ProductKeyPath, UNINSTALL_PATH_MAX, "Software\\%s\\%s", vendor,
                                record->ProductGuid))) {
        context->ProductKeyPath[0] = '\0';
        return FALSE;
    }
    HKEY key = OpenKeyRead(context->ProductKeyPath);
    if (!key) {
        ReadInstallDirectoryFromEntry(context);
        return FALSE;
    }
    AddListText(&context->KeyList, context->ProductKeyPath);
    QueryStringValue(key, "InstallPath", context->InstallPath, UNINSTALL_PATH_MAX);
    if (QueryStringValue(key, "CreatedPath", context->CreatedPath, UNINSTALL_PATH_MAX)) context->CreatedPathSet = 1;
    CHAR switches[UNINSTALL_TEXT_MAX];
    // A refused word only ends this scan; the run goes on.
    if (QueryStringValue(key, "UninstallerCmdLineSwitch", switches, sizeof switches))
        ParseUninstallSwitches(switches, context);
    // The VID/PID entries first: they decide whether an INF is the product's.
    ReadVidPidValues(context, key);
    ReadInfValues(context, key);
    RegCloseKey(key);
    return TRUE;
}
