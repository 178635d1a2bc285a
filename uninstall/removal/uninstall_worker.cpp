// The removal, step by step: devices, keys, values, files, the install
// directory with what waits for the next start, network components.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/network/network.h"
#include "uninstall/removal/removal.h"

namespace {

// NT family: the devices go first. While one of them cannot be disabled or
// removed it keeps its drivers and its settings, so nothing after this
// step may run.
BOOL RemoveDevices(UninstallContext *context) {
    if (!DisableInterfaceDevices(context)) return FALSE;
    BOOL removed = RemoveMatchingDevices(context);
    if (!context->LeaveServiceRegistryKeys) context->RebootNeeded = 1;
    return removed;
}

// The 95 family's driver index files, rebuilt by the system at its next start.
void DeleteDriverIndex(UninstallContext *context) {
    static const LPCSTR kIndexFiles[] = {"inf\\drvidx.bin", "inf\\drvdata.bin"};
    CHAR path[UNINSTALL_PATH_MAX];
    for (LPCSTR file : kIndexFiles) {
        if (!JoinPath(path, sizeof path, context->WindowsDirectory, file)) continue;
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path);
    }
    context->RebootNeeded = 1;
}

void DeleteKeys(UninstallContext *context) {
    for (UninstallListNode *key = context->KeyList; key; key = key->Next) {
        if (!IsNtFamily(context->OsCode)) RestoreSystemUpdates(context, key->Text, TRUE);
        DeleteRegistryTree(key->Text);
    }
}

// Each list stops at its first id that is not removed.
void RemoveNetworkComponents(UninstallContext *context) {
    const WCHAR *const *lists[] = {context->Record->NetComponents, context->Record->NetComponents2};
    for (const WCHAR *const *list : lists)
        for (const WCHAR *const *id = list; id && *id; ++id)
            if (RemoveNetworkComponent(*id, context, &context->RebootNeeded) != S_OK) break;
}

}  // namespace

INT UninstallWorker(UninstallContext *context) {
    if (IsNtFamily(context->OsCode)) {
        if (!RemoveDevices(context)) return UNINSTALL_RESULT_NOT_REMOVED;
        if (DeleteIgnoreHwSerNumValues(context->VidPidList) && !context->LeaveServiceRegistryKeys)
            context->RebootNeeded = 1;
    } else {
        DeleteDriverIndex(context);
    }
    DeleteKeys(context);
    DeleteRegistryValues(context->ValueList);

    UninstallListNode *files = nullptr, *directory = nullptr;
    BOOL complete = DeleteInstalledFiles(context, &files);
    BOOL searched = FALSE;
    if (!EmptyInstallDirectory(context, &directory, &searched)) complete = FALSE;
    // The install directory's list counts only when its search found
    // anything; the files deferred before it are deleted first.
    if (!searched) FreeList(&directory);
    while (files) {
        UninstallListNode *next = files->Next;
        files->Next = directory;
        directory = files;
        files = next;
    }
    if (directory && !ScheduleDeleteAtReboot(directory, context->OsCode)) complete = FALSE;
    FreeList(&directory);

    RemoveNetworkComponents(context);
    return complete ? UNINSTALL_RESULT_SUCCESS : UNINSTALL_RESULT_NOT_REMOVED;
}
