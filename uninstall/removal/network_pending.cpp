// Network component removal until its module lands: no component is
// removed, so each list stops at its first id.
#include "uninstall/removal/removal.h"

BOOL RemoveNetworkComponent(UninstallContext *context, const WCHAR *componentId) { return FALSE; }
