// The re-run entry: a RunOnce value that starts the uninstaller once more at
// the next logon, with "-before_rebooting" switched off.
#include "uninstall/main/uninstall_context.h"

namespace {

const CHAR kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The quoted path, a blank and the switch; a longer path is refused.
const size_t kEntryMax = UNINSTALL_PATH_MAX + 2 + sizeof(" -ignore_before_reboot_cmd");

}  // namespace

// The path is quoted: the entry runs elevated at the next logon, and an
// unquoted path with blanks would let a program at a shorter path run
// instead.
BOOL RegisterRunOnceRestart(LPCSTR valueName, LPCSTR ownPath) {
    size_t length = 0;
    if (!valueName || !ownPath || FAILED(StringCchLengthA(ownPath, UNINSTALL_PATH_MAX, &length)) || length == 0)
        return FALSE;
    CHAR entry[kEntryMax];
    if (FAILED(StringCchPrintfA(entry, kEntryMax, "\"%s\" -ignore_before_reboot_cmd", ownPath))) return FALSE;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return FALSE;
    StringCchLengthA(entry, kEntryMax, &length);
    LSTATUS status = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(entry), DWORD(length + 1));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}
