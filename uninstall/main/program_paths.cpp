// The Windows directory and the program's own path, as the run keeps them.
#include "uninstall/main/uninstall_context.h"

void StoreProgramPaths(UninstallContext *context) {
    UINT length = GetWindowsDirectoryA(context->WindowsDirectory, UNINSTALL_PATH_MAX);
    if (length == 0 || length >= UNINSTALL_PATH_MAX) context->WindowsDirectory[0] = '\0';
    // A path that filled the buffer was cut: keep none rather than a wrong one.
    DWORD own = GetModuleFileNameA(nullptr, context->OwnPath, UNINSTALL_PATH_MAX);
    if (own == 0 || own >= UNINSTALL_PATH_MAX) context->OwnPath[0] = '\0';
}
