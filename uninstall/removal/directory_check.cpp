// Which directories the removal may empty or remove. The install and
// created directories come from the registry, so a wrong or hostile entry
// must not turn the removal on the system's own directories: the path is
// put in one canonical form first, and drive roots, the Windows directory
// and everything in it, the Program Files and profile roots themselves and
// paths through reparse points are refused.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/removal/removal.h"

namespace {

const LPCSTR kProgramFilesValues[] = {"ProgramFilesDir", "ProgramFilesDir (x86)", "CommonFilesDir",
                                      "CommonFilesDir (x86)"};
const LPCSTR kProfileValues[] = {"ProfilesDirectory", "Default", "Public"};
#define PROFILE_LIST "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"

// "X:\a\b": '/' read as '\', repeated and trailing separators dropped;
// relative, UNC, "." and ".." paths refused rather than resolved.
BOOL Canonicalise(LPCSTR path, LPSTR out, size_t size) {
    if (!path || size < 4 || !((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) ||
        path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
        return FALSE;
    size_t at = 0;
    out[at++] = CHAR(path[0] & ~0x20);
    out[at++] = ':';
    for (LPCSTR p = path + 2; *p;) {
        while (*p == '\\' || *p == '/') ++p;
        if (!*p) break;
        LPCSTR end = p;
        while (*end && *end != '\\' && *end != '/') ++end;
        size_t length = size_t(end - p);
        if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) return FALSE;
        for (LPCSTR c = p; c < end; ++c)
            if (*c == ':' || *c == '*' || *c == '?' || *c == '"' || *c == '<' || *c == '>' || *c == '|') return FALSE;
        if (at + 1 + length + 1 > size) return FALSE;
        out[at++] = '\\';
        memcpy(out + at, p, length);
        at += length;
        p = end;
    }
    out[at] = '\0';
    return TRUE;
}

// The value as Windows writes it, "%SystemDrive%" or "%SystemRoot%" at its
// start stood for by the Windows directory's drive or the directory.
BOOL ExpandSystemPath(const UninstallContext *context, LPCSTR value, LPSTR out, size_t size) {
    CHAR drive[3] = {context->WindowsDirectory[0], ':', '\0'};
    if (HasPrefixNoCase(value, "%SystemDrive%"))
        return SUCCEEDED(StringCchPrintfA(out, size, "%s%s", drive, value + 13));
    if (HasPrefixNoCase(value, "%SystemRoot%"))
        return SUCCEEDED(StringCchPrintfA(out, size, "%s%s", context->WindowsDirectory, value + 12));
    return SUCCEEDED(StringCchCopyA(out, size, value));
}

// Is the canonical path the directory one of these values names?
BOOL IsNamedBy(const UninstallContext *context, LPCSTR canonical, LPCSTR keyPath, const LPCSTR *names, size_t count) {
    HKEY key = OpenKeyRead(keyPath);
    if (!key) return FALSE;
    BOOL named = FALSE;
    CHAR value[UNINSTALL_PATH_MAX], expanded[UNINSTALL_PATH_MAX], root[UNINSTALL_PATH_MAX];
    for (size_t i = 0; i < count && !named; ++i)
        named = QueryStringValue(key, names[i], value, sizeof value) && value[0] &&
                ExpandSystemPath(context, value, expanded, sizeof expanded) &&
                Canonicalise(expanded, root, sizeof root) && EqualNoCase(root, canonical);
    RegCloseKey(key);
    return named;
}

BOOL IsProfileRoot(const UninstallContext *context, LPCSTR canonical) {
    if (IsNamedBy(context, canonical, PROFILE_LIST, kProfileValues, sizeof kProfileValues / sizeof *kProfileValues))
        return TRUE;
    UninstallListNode *profiles = nullptr;
    ReadSubkeyNamesAt(PROFILE_LIST, &profiles);
    static const LPCSTR kImagePath[] = {"ProfileImagePath"};
    CHAR path[UNINSTALL_TEXT_MAX];
    BOOL found = FALSE;
    for (UninstallListNode *p = profiles; p && !found; p = p->Next)
        found = JoinPath(path, sizeof path, PROFILE_LIST, p->Text) && IsNamedBy(context, canonical, path, kImagePath, 1);
    FreeList(&profiles);
    return found;
}

// The path or a directory on its way is a junction or another reparse point.
BOOL CrossesReparsePoint(LPCSTR canonical) {
    CHAR prefix[UNINSTALL_PATH_MAX];
    size_t length = TextLength(canonical);
    for (size_t i = 3; i <= length; ++i) {
        if (canonical[i] != '\\' && canonical[i] != '\0') continue;
        memcpy(prefix, canonical, i);
        prefix[i] = '\0';
        DWORD attributes = GetFileAttributesA(prefix);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return TRUE;
    }
    return FALSE;
}

}  // namespace

BOOL IsSameOrInside(LPCSTR path, LPCSTR base) {
    size_t length = TextLength(base);
    if (length == 0 || TextLength(path) < length) return FALSE;
    for (size_t i = 0; i < length; ++i)
        if (LowerChar(path[i]) != LowerChar(base[i])) return FALSE;
    return path[length] == '\0' || path[length] == '\\';
}

BOOL AcceptRemovableDirectory(const UninstallContext *context, LPCSTR path, LPSTR out, size_t size) {
    CHAR windows[UNINSTALL_PATH_MAX];
    BOOL accepted = Canonicalise(path, out, size) && TextLength(out) > 2 &&
                    Canonicalise(context->WindowsDirectory, windows, sizeof windows) &&
                    !IsSameOrInside(out, windows) &&
                    !IsNamedBy(context, out, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", kProgramFilesValues,
                               sizeof kProgramFilesValues / sizeof *kProgramFilesValues) &&
                    !IsProfileRoot(context, out) && !CrossesReparsePoint(out);
    if (!accepted && size) out[0] = '\0';
    return accepted;
}
