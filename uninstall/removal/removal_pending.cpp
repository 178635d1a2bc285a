// Removal stand-in until the removal module lands: nothing to remove.
#include "uninstall/removal/removal.h"

INT UninstallWorker(UninstallContext *context) { return 0; }
