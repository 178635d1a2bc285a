// The restart actions of the frame.
#pragma once

#include "uninstall/main/uninstall_context.h"

// The system's standard restart prompt.
void PromptForReboot(void);
// A forced restart, not waited for; failures are silent.
void ForceReboot(const UninstallContext *context);
