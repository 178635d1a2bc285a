// Discovery of the installation: what the frame calls before anything is
// removed.
#pragma once

#include "uninstall/main/uninstall_context.h"

// Fills the context's lists and paths; may scan further switches from the
// product key. Always 0.
INT CollectUninstallItems(UninstallContext *context);

// Present devices (of an interface class, or all): the frame only counts them.
struct DeviceListHolder {
    DWORD Count;
    DWORD Capacity;
    void *Entries;
};
BOOL BuildDeviceList(DeviceListHolder *holder, const GUID *interfaceClass);
void FreeDeviceList(DeviceListHolder *holder);

BOOL FindCompatibleDriver(UninstallListNode *vidPidList, INT osCode);
BOOL ParseGuidText(LPCSTR text, GUID *guid);
