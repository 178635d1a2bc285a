// The restart actions: the standard prompt, and a forced restart with the
// shutdown privilege enabled first on the NT family.
#include "uninstall/main/reboot.h"

void PromptForReboot(void) { SetupPromptReboot(nullptr, nullptr, FALSE); }

namespace {

void EnableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    TOKEN_PRIVILEGES privileges;
    ZeroMemory(&privileges, sizeof privileges);
    if (LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    }
    CloseHandle(token);
}

}  // namespace

void ForceReboot(const UninstallContext *context) {
    if (IsNtFamily(context->OsCode)) EnableShutdownPrivilege();
    ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
}
