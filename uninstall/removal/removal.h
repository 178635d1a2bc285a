// Removal of what the discovery found.
#pragma once

#include "uninstall/main/uninstall_context.h"

// Removes the installation; sets the context's reboot-needed flag. Always 0.
INT UninstallWorker(UninstallContext *context);
