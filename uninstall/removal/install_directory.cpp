// The install directory: its entries are deleted (only those with the
// product's file-name prefix under "-prefix_only"); the program's own file,
// what is in use, the install directory itself and the directories the
// installer created above it wait for the next start.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/removal/removal.h"

namespace {

// The created directories to remove after the files: every ancestor of the
// install directory from the created directory down, then the install
// directory, at the head in that order so the deepest is walked first.
// Without a created directory that holds the install directory, none.
void DeferCreatedDirectories(const UninstallContext *context, LPCSTR directory, UninstallListNode **deferred) {
    CHAR created[UNINSTALL_PATH_MAX], ancestor[UNINSTALL_PATH_MAX];
    if (!context->CreatedPathSet ||
        !AcceptRemovableDirectory(context, context->CreatedPath, created, sizeof created) ||
        !IsSameOrInside(directory, created))
        return;
    size_t length = TextLength(directory);
    for (size_t i = 3; i < length; ++i) {
        if (directory[i] != '\\') continue;
        memcpy(ancestor, directory, i);
        ancestor[i] = '\0';
        if (IsSameOrInside(ancestor, created)) AddListText(deferred, ancestor);
    }
    AddListText(deferred, directory);
}

// A path with a '.' that is not its last character.
BOOL HasInnerDot(LPCSTR path) {
    LPCSTR dot = nullptr;
    for (LPCSTR p = path; *p; ++p)
        if (*p == '.') dot = p;
    return dot && dot[1];
}

// One entry of the install directory; false when it could not be deleted.
BOOL DeleteEntry(LPCSTR path, DWORD attributes) {
    // A junction is removed as a link: its target is not the product's.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return RemoveDirectoryA(path);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return DeleteDirectoryFiles(path, attributes);
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileA(path);
}

}  // namespace

BOOL DeleteDirectoryFiles(LPCSTR path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return FALSE;
    CHAR pattern[UNINSTALL_PATH_MAX], entry[UNINSTALL_PATH_MAX];
    if (!JoinPath(pattern, sizeof pattern, path, "*.*")) return FALSE;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    BOOL all = TRUE;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, "..")) continue;
            // One level only: a directory inside fails as a file does.
            if (!JoinPath(entry, sizeof entry, path, found.cFileName)) {
                all = FALSE;
                continue;
            }
            SetFileAttributesA(entry, FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileA(entry)) all = FALSE;
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return all && RemoveDirectoryA(path);
}

BOOL EmptyInstallDirectory(UninstallContext *context, UninstallListNode **deferred, BOOL *searched) {
    *searched = FALSE;
    if (context->LeaveSource || !context->InstallPath[0]) return TRUE;
    CHAR directory[UNINSTALL_PATH_MAX], pattern[UNINSTALL_PATH_MAX], path[UNINSTALL_PATH_MAX];
    // A refused directory is left whole, and the run says so.
    if (!AcceptRemovableDirectory(context, context->InstallPath, directory, sizeof directory)) return FALSE;
    if (FAILED(StringCchPrintfA(pattern, sizeof pattern, "%s\\%s*.*", directory,
                                context->PrefixOnly ? context->Record->FilePrefix : "")))
        return FALSE;
    DeferCreatedDirectories(context, directory, deferred);
    BOOL complete = TRUE;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return TRUE;
    *searched = TRUE;
    do {
        if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, "..")) continue;
        if (!JoinPath(path, sizeof path, directory, found.cFileName)) {
            complete = FALSE;
            continue;
        }
        // The running program cannot delete itself.
        if (EqualNoCase(path, context->OwnPath)) {
            if (!AddListText(deferred, path)) complete = FALSE;
            continue;
        }
        if (DeleteEntry(path, found.dwFileAttributes)) continue;
        if (!HasInnerDot(path) || !AddListText(deferred, path)) complete = FALSE;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return complete;
}
