// Deletion at the next start. The NT family keeps a delay-until-reboot list;
// the 95 family removes directories through RunOnce commands and files
// through wininit.ini's [rename] section, each file renamed to a junk name
// on its own drive and the junk name then deleted.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/removal/removal.h"

namespace {

#define RUN_ONCE_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"
#define PROFILE_SECTION_MAX 32767

BOOL ScheduleNt(UninstallListNode *deferred) {
    BOOL all = TRUE;
    for (UninstallListNode *entry = deferred; entry; entry = entry->Next) {
        SetFileAttributesA(entry->Text, FILE_ATTRIBUTE_NORMAL);
        if (!MoveFileExA(entry->Text, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) all = FALSE;
    }
    return all;
}

// Appends "key=value" and its terminator to a profile section held as
// NUL-separated lines; false when the section is full.
BOOL AppendLine(LPSTR section, size_t *used, LPCSTR key, LPCSTR value) {
    CHAR line[2 * UNINSTALL_PATH_MAX + 2];
    if (FAILED(StringCchPrintfA(line, sizeof line, "%s=%s", key, value))) return FALSE;
    size_t length = TextLength(line);
    if (*used + length + 2 > PROFILE_SECTION_MAX) return FALSE;
    memcpy(section + *used, line, length + 1);
    *used += length + 1;
    section[*used] = '\0';
    return TRUE;
}

// The section as it stands: one write of the whole section keeps the
// earlier "NUL" lines, which a key-by-key write would replace.
size_t ReadRenameSection(LPSTR section, LPCSTR wininit) {
    DWORD length = GetPrivateProfileSectionA("rename", section, PROFILE_SECTION_MAX, wininit);
    if (length >= PROFILE_SECTION_MAX - 2) length = 0;  // a cut section is not written back
    section[length] = '\0';
    if (length) section[length + 1] = '\0';
    return length;
}

BOOL Schedule95(UninstallListNode *deferred) {
    CHAR windowsDirectory[UNINSTALL_PATH_MAX];
    UINT windowsLength = GetWindowsDirectoryA(windowsDirectory, sizeof windowsDirectory);
    if (windowsLength == 0 || windowsLength >= sizeof windowsDirectory) return FALSE;
    CHAR wininit[UNINSTALL_PATH_MAX], shortPath[UNINSTALL_PATH_MAX], text[2 * UNINSTALL_PATH_MAX + 32];
    CHAR name[32], junk[32];
    if (!JoinPath(wininit, sizeof wininit, windowsDirectory, "wininit.ini")) return FALSE;
    auto *section = static_cast<LPSTR>(HeapAlloc(GetProcessHeap(), 0, PROFILE_SECTION_MAX));
    if (!section) return FALSE;
    size_t used = ReadRenameSection(section, wininit);
    HKEY runOnce = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RUN_ONCE_KEY, 0, KEY_ALL_ACCESS, &runOnce) != ERROR_SUCCESS) runOnce = nullptr;
    BOOL all = TRUE, anyFile = FALSE;
    int n = 0;
    for (UninstallListNode *entry = deferred; entry; entry = entry->Next, ++n) {
        DWORD attributes = GetFileAttributesA(entry->Text);
        DWORD length = GetShortPathNameA(entry->Text, shortPath, sizeof shortPath);
        // Without its short form the path cannot go into a command line.
        if (length == 0 || length >= sizeof shortPath) {
            all = FALSE;
            continue;
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (!runOnce || FAILED(StringCchPrintfA(name, sizeof name, "REVDIR%d", n)) ||
                FAILED(StringCchPrintfA(text, sizeof text, "%s\\COMMAND.COM /C RMDIR \"%s\"", windowsDirectory,
                                        shortPath))) {
                all = FALSE;
                continue;
            }
            SetStringValue(runOnce, name, text);
            continue;
        }
        if (FAILED(StringCchPrintfA(junk, sizeof junk, "%c:\\JUNKXXXX%d.TMP", shortPath[0], n)) ||
            !AppendLine(section, &used, junk, shortPath) || !AppendLine(section, &used, "NUL", junk)) {
            all = FALSE;
            continue;
        }
        anyFile = TRUE;
    }
    if (anyFile && !WritePrivateProfileSectionA("rename", section, wininit)) all = FALSE;
    if (runOnce) RegCloseKey(runOnce);
    HeapFree(GetProcessHeap(), 0, section);
    return all;
}

}  // namespace

BOOL ScheduleDeleteAtReboot(UninstallListNode *deferred, INT osCode) {
    return IsNtFamily(osCode) ? ScheduleNt(deferred) : Schedule95(deferred);
}
