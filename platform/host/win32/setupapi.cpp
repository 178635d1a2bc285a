// setupapi's restart prompt: recorded, and answered from the settings (by
// default the user declines the restart).
#include "win32/win32.h"

INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly) {
    sim::Win32 &w = sim::CurrentWin32();
    if (FileQueue || ScanOnly) {
        // Scanning a queue is not simulated; nothing here uses it.
        w.LastError() = ERROR_INVALID_PARAMETER;
        return -1;
    }
    w.NoteRebootPrompt();
    return w.Settings().setupPromptRebootResult;
}
