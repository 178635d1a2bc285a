// The message boxes of the frame.
#pragma once

#include "uninstall/main/uninstall_context.h"

// The box of a result, as the run's quiet and show-error flags allow.
void ShowResultBox(const UninstallContext *context, INT result);
// The confirmation box; false when the user cancels.
BOOL ConfirmUninstall(const UninstallContext *context);
