// The compatible-driver pre-check: is a USB driver installed whose matching
// device ID names one of the VID/PID entries?
#include "uninstall/discovery/discovery_internal.h"

namespace {

LPCSTR UsbClassRoot(INT osCode) {
    if (osCode >= 3 && osCode <= 5) return "SYSTEM\\CurrentControlSet\\Services\\Class\\USB";
    if (osCode >= 7 && osCode <= 17)
        return "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
    return nullptr;
}

}  // namespace

BOOL FindCompatibleDriver(UninstallListNode *vidPidList, INT osCode) {
    LPCSTR root = UsbClassRoot(osCode);
    if (!root) return FALSE;
    UninstallListNode *drivers = nullptr;
    ReadSubkeyNamesAt(root, &drivers);
    BOOL found = FALSE;
    CHAR path[UNINSTALL_TEXT_MAX], matching[UNINSTALL_PATH_MAX];
    for (UninstallListNode *d = drivers; d && !found; d = d->Next) {
        if (!JoinPath(path, sizeof path, root, d->Text) ||
            !ReadStringAt(path, "MatchingDeviceId", matching, sizeof matching))
            continue;
        LowerText(matching);
        // Each entry is read strictly first: a vendor-only entry names the
        // vendor alone, and a short one names nothing.
        for (UninstallListNode *e = vidPidList; e && !found; e = e->Next) found = IdHasVidPid(matching, e->Text);
    }
    FreeList(&drivers);
    return found;
}
