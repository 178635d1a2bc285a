// The driver and INF files the discovery listed and the record's extra
// files. From Vista on, an INF leaves through the system's own uninstall of
// OEM INF files, which takes its precompiled twin along; anything else is
// deleted. What is in use waits for the next start.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/removal/removal.h"

namespace {

typedef BOOL(WINAPI *SetupUninstallOemInfRoutine)(PCSTR infFileName, DWORD flags, PVOID reserved);

BOOL UsesOemInfUninstall(INT osCode) { return osCode >= 12 && osCode <= 17; }

// Deleted now, or put on the deferred list; false when neither worked.
BOOL DeleteOrDefer(LPCSTR path, UninstallListNode **deferred) {
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileA(path)) return TRUE;
    DWORD error = GetLastError();
    // A file that is already gone is no failure.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return TRUE;
    return AddListText(deferred, path);
}

// The INF's twin: the path with its ".inf" extension replaced by ".pnf".
BOOL DeferInfAndTwin(LPCSTR path, UninstallListNode **deferred) {
    CHAR twin[UNINSTALL_TEXT_MAX];
    size_t length = TextLength(path);
    if (length < 4 || length >= sizeof twin || !EqualNoCase(path + length - 4, ".inf")) return AddListText(deferred, path);
    memcpy(twin, path, length - 4);
    StringCchCopyA(twin + length - 4, sizeof twin - (length - 4), ".pnf");
    BOOL added = AddListText(deferred, path);
    if (GetFileAttributesA(twin) != INVALID_FILE_ATTRIBUTES && !AddListText(deferred, twin)) added = FALSE;
    return added;
}

}  // namespace

BOOL DeleteInstalledFiles(UninstallContext *context, UninstallListNode **deferred) {
    BOOL complete = TRUE;
    BOOL oemUninstall = UsesOemInfUninstall(context->OsCode);
    HMODULE setupapi = oemUninstall ? LoadLibraryA("SETUPAPI.DLL") : nullptr;
    SetupUninstallOemInfRoutine uninstallInf = nullptr;
    if (setupapi)
        uninstallInf = reinterpret_cast<SetupUninstallOemInfRoutine>(
            reinterpret_cast<void *>(GetProcAddress(setupapi, "SetupUninstallOEMInfA")));
    for (UninstallListNode *file = context->FileList; file; file = file->Next) {
        if (oemUninstall && ContainsNoCase(file->Text, ".inf")) {
            if (!uninstallInf) continue;
            LPCSTR slash = LastBackslash(file->Text);
            if (uninstallInf(slash ? slash + 1 : file->Text, 0, nullptr)) continue;
            // Still used by a device whose removal waits for the next start:
            // the INF and its twin go then.
            if (GetLastError() == ERROR_INF_IN_USE_BY_DEVICES && !DeferInfAndTwin(file->Text, deferred))
                complete = FALSE;
            continue;
        }
        if (oemUninstall && ContainsNoCase(file->Text, ".pnf")) continue;
        if (!DeleteOrDefer(file->Text, deferred)) complete = FALSE;
    }
    if (setupapi) FreeLibrary(setupapi);
    for (ProductTextList extra = context->Record->ExtraFiles; extra && *extra; ++extra)
        if (!DeleteOrDefer(*extra, deferred)) complete = FALSE;
    return complete;
}
