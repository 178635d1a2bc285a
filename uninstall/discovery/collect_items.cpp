// The whole discovery in its order: the program's paths, its own Add/Remove
// Programs entry, the product key, the VID/PID and ID lists, the driver
// files, the record's extra keys, then the search of the running family.
#include "uninstall/discovery/discovery_internal.h"

namespace {

// The entry whose UninstallString is this program's full path. A file name
// alone is shared by other products' uninstallers of the same name, whose
// entries are not ours to delete; a quoted value or one with arguments
// therefore does not match either.
void FindOwnUninstallEntry(UninstallContext *context) {
    if (!context->OwnPath[0]) return;
    UninstallListNode *names = nullptr;
    ReadSubkeyNamesAt(DISCOVERY_UNINSTALL_KEY, &names);
    CHAR path[UNINSTALL_TEXT_MAX], command[UNINSTALL_PATH_MAX];
    for (UninstallListNode *n = names; n; n = n->Next) {
        if (!JoinPath(path, sizeof path, DISCOVERY_UNINSTALL_KEY, n->Text)) continue;
        if (!ReadStringAt(path, "UninstallString", command, sizeof command)) continue;
        if (EqualNoCase(command, context->OwnPath)) {
            AddListText(&context->KeyList, path);
            break;
        }
    }
    FreeList(&names);
}

const LPCSTR kNtDriverDirectories[] = {"System32\\Drivers", "System32", nullptr};
const LPCSTR kWin95DriverDirectories[] = {"System", "System32", "System32\\Drivers", "System\\Iosubsys",
                                          "System\\Vmm32", nullptr};

void FindDriverFiles(UninstallContext *context, ProductTextList names) {
    const LPCSTR *directories = IsNtFamily(context->OsCode) ? kNtDriverDirectories : kWin95DriverDirectories;
    CHAR path[UNINSTALL_PATH_MAX];
    for (; names && *names; ++names) {
        for (const LPCSTR *d = directories; *d; ++d) {
            if (FAILED(StringCchPrintfA(path, sizeof path, "%s\\%s\\%s", context->WindowsDirectory, *d, *names)))
                continue;
            // A directory of that name counts too: its attributes are read.
            if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
                AddListText(&context->FileList, path);
                break;
            }
        }
    }
}

void AddExtraKeys(UninstallContext *context) {
    BOOL nt = IsNtFamily(context->OsCode);
    for (ProductTextList k = context->Record->ExtraKeys; k && *k; ++k) {
        LPCSTR entry = *k;
        if (entry[0] == '-') {
            if (nt) continue;
            ++entry;
        } else if (entry[0] == '+') {
            if (!nt) continue;
            ++entry;
        }
        AddListText(&context->KeyList, entry);
    }
}

}  // namespace

INT CollectUninstallItems(UninstallContext *context) {
    StoreProgramPaths(context);
    FindOwnUninstallEntry(context);
    ReadProductRegistration(context);
    if (!context->VidPidList) CopyVidPidEntries(context->Record->VidPids, &context->VidPidList);
    CopyIdEntries(context->Record->IdSubstrings, &context->IdList);
    FindDriverFiles(context, context->Record->DriverFiles);
    FindDriverFiles(context, context->Record->SecondDriverFiles);
    AddExtraKeys(context);
    if (IsNtFamily(context->OsCode)) {
        FindNtDevicesAndInfs(context);
        if (!context->LeaveServiceRegistryKeys) FindDriverServices(context);
    } else if (context->OsCode >= 1 && context->OsCode <= 5) {
        FindWin9xDevicesAndInfs(context);
    }
    return 0;
}
