// Host declarations: setupapi — what the uninstaller's frame uses (the
// standard restart prompt).
#pragma once

#include "um/host/um_types.h"

typedef PVOID HSPFILEQ;

#define SPFILEQ_FILE_IN_USE 0x00000001
#define SPFILEQ_REBOOT_RECOMMENDED 0x00000002
#define SPFILEQ_REBOOT_IN_PROGRESS 0x00000004

INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly);
