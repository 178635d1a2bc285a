// Removal of what the discovery found: devices, serial-number exceptions,
// registry keys and values, driver and INF files, the install directory,
// the deferred deletions, and the restore of the recorded system settings.
#pragma once

#include "uninstall/main/uninstall_context.h"

// Removes the installation; sets the context's reboot-needed flag. 0, or
// UNINSTALL_RESULT_NOT_REMOVED when devices or files remain.
INT UninstallWorker(UninstallContext *context);

// --- devices (NT family) ---
// True when every present device of the product's interface class was
// disabled (also when there is none).
BOOL DisableInterfaceDevices(UninstallContext *context);
// True when every matching device was removed; each device's recorded
// settings are restored first.
BOOL RemoveMatchingDevices(UninstallContext *context);
// True when at least one "IgnoreHWSerNum" value was deleted.
BOOL DeleteIgnoreHwSerNumValues(UninstallListNode *vidPidList);

// --- registry ---
BOOL DeleteRegistryTree(LPCSTR path);
// True when every value was deleted and every DACL changed on the way was
// put back.
BOOL DeleteRegistryValues(UninstallValueNode *list);
// Adds one entry for the Administrators group, with the right to set and
// delete values, to the DACL of `saved` and sets it on the key.
BOOL GrantInteractiveFullAccess(LPCSTR path, PSECURITY_DESCRIPTOR saved);
void SetStringValue(HKEY key, LPCSTR valueName, LPCSTR text);

// --- files ---
BOOL DeleteDirectoryFiles(LPCSTR path, DWORD attributes);
// True when every path was scheduled.
BOOL ScheduleDeleteAtReboot(UninstallListNode *deferred, INT osCode);
// The driver and INF files of the file list and the record's extra files;
// those that cannot be deleted now go on `deferred`. False when one is
// neither deleted nor deferrable.
BOOL DeleteInstalledFiles(UninstallContext *context, UninstallListNode **deferred);
// Empties the install directory and puts what waits for the next start on
// `deferred`; *searched tells whether its search found anything. False when
// something stays behind or the directory is refused.
BOOL EmptyInstallDirectory(UninstallContext *context, UninstallListNode **deferred, BOOL *searched);
// The canonical form of a directory the removal may empty or remove: a full
// local path that is no drive root, not the Windows directory or inside it,
// not the Program Files or a profile root, and not reached through a
// reparse point. False (and `out` empty) otherwise.
BOOL AcceptRemovableDirectory(const UninstallContext *context, LPCSTR path, LPSTR out, size_t size);
// Is `path` `base` or inside it, compared by components, case-insensitively?
BOOL IsSameOrInside(LPCSTR path, LPCSTR base);

// --- recorded system settings ---
// Restores every setting recorded under one driver key (full-path flag
// clear: a name relative to the class root; set: a path under
// HKEY_LOCAL_MACHINE). A Windows error code; callers ignore it.
DWORD RestoreSystemUpdates(UninstallContext *context, LPCSTR keyName, BOOL fullPath);
// One recorded setting: its record name, the value written, and the value
// it replaced, in whatever type it had (no data when there was none).
DWORD RestoreOneSystemUpdate(UninstallContext *context, LPCSTR recordName, DWORD newType, const BYTE *newData,
                             DWORD newSize, DWORD oldType, const BYTE *oldData, DWORD oldSize);
