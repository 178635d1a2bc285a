// Discovery stand-ins until the discovery module lands: they find nothing.
// Only the program's paths are stored, which the frame's re-run entry needs.
#include "uninstall/discovery/discovery.h"

INT CollectUninstallItems(UninstallContext *context) {
    StoreProgramPaths(context);
    return 0;
}

BOOL BuildDeviceList(DeviceListHolder *holder, const GUID *interfaceClass) {
    holder->Count = 0;
    holder->Capacity = 0;
    holder->Entries = nullptr;
    return TRUE;
}

void FreeDeviceList(DeviceListHolder *holder) { holder->Count = 0; }

BOOL FindCompatibleDriver(UninstallListNode *vidPidList, INT osCode) { return FALSE; }

BOOL ParseGuidText(LPCSTR text, GUID *guid) { return FALSE; }
