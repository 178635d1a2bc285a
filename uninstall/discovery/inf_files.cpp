// INF files of the NT family: the names accepted for deletion, the PNF
// twin, the product's options string, the models sections of the
// [Manufacturer] lines with their platform decoration, and the scan of the
// INF directory.
#include "uninstall/discovery/discovery_internal.h"

namespace {

#define INF_FIELD_MAX 1024
#define INF_SECTION_MAX 260

BOOL EndsWithNoCase(LPCSTR text, LPCSTR tail) {
    size_t a = TextLength(text), b = TextLength(tail);
    return a >= b && EqualNoCase(text + (a - b), tail);
}

BOOL GetField(INFCONTEXT *line, DWORD index, LPSTR buffer, DWORD size) {
    buffer[0] = '\0';
    return SetupGetStringFieldA(line, index, buffer, size, nullptr);
}

// The decoration the running platform looks for first; NT 5.x and later
// also accept "NT" alone.
LPCSTR PlatformDecoration(INT osCode) {
    switch (osCode) {
    case 10: case 13: case 16: return "ntamd64";
    case 11: case 14: case 17: return "ntia64";
    default: return "ntx86";
    }
}

// Does the listed decoration ("NTamd64", "NTamd64.6.0", ...) name the platform?
BOOL DecorationNames(LPCSTR listed, LPCSTR platform) {
    size_t i = 0;
    for (; platform[i]; ++i)
        if (LowerChar(listed[i]) != platform[i]) return FALSE;
    return listed[i] == '\0' || listed[i] == '.';
}

BOOL SectionExists(HINF inf, LPCSTR section) {
    INFCONTEXT line;
    return SetupFindFirstLineA(inf, section, nullptr, &line) ||
           GetLastError() == ERROR_LINE_NOT_FOUND;  // present but empty
}

// The models section of one [Manufacturer] line for this platform: the
// decorated section for the platform, then for "NT", then the undecorated.
BOOL ChooseModelsSection(HINF inf, INFCONTEXT *line, INT osCode, LPSTR section, DWORD size) {
    CHAR models[INF_SECTION_MAX], listed[INF_SECTION_MAX];
    if (!GetField(line, 1, models, sizeof models) || !models[0]) return FALSE;
    const LPCSTR platforms[2] = {PlatformDecoration(osCode), "nt"};
    for (LPCSTR platform : platforms) {
        for (DWORD field = 2; GetField(line, field, listed, sizeof listed); ++field) {
            if (!listed[0] || !DecorationNames(listed, platform)) continue;
            if (FAILED(StringCchPrintfA(section, size, "%s.%s", models, listed))) continue;
            if (SectionExists(inf, section)) return TRUE;
        }
    }
    return SUCCEEDED(StringCchCopyA(section, size, models));
}

}  // namespace

BOOL IsBareInfName(LPCSTR name, BOOL oemOnly) {
    if (!name || !name[0] || !EndsWithNoCase(name, ".inf")) return FALSE;
    for (LPCSTR p = name; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':' || (p[0] == '.' && p[1] == '.')) return FALSE;
    return !oemOnly || (LowerChar(name[0]) == 'o' && LowerChar(name[1]) == 'e' && LowerChar(name[2]) == 'm');
}

// The twin replaces only the ".inf" extension: a '.' in a directory name
// is no extension.
void AddInfAndTwin(UninstallListNode **list, LPCSTR infPath, BOOL twin) {
    AddListText(list, infPath);
    if (!twin || !EndsWithNoCase(infPath, ".inf")) return;
    CHAR pnf[UNINSTALL_TEXT_MAX];
    if (FAILED(StringCchCopyA(pnf, sizeof pnf, infPath))) return;
    StringCchCopyA(pnf + TextLength(pnf) - 4, 5, ".pnf");
    AddListText(list, pnf);
}

BOOL ReadInfOptions(LPCSTR infPath, LPSTR buffer, DWORD size) {
    buffer[0] = '\0';
    HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    INFCONTEXT line;
    BOOL read = SetupFindFirstLineA(inf, "Strings", "VORNOptions", &line) && GetField(&line, 1, buffer, size);
    SetupCloseInfFile(inf);
    if (!read) buffer[0] = '\0';
    LowerText(buffer);
    return read;
}

BOOL IsInfUninstallable(LPCSTR infPath, INT osCode) {
    CHAR options[INF_FIELD_MAX];
    if (!ReadInfOptions(infPath, options, sizeof options) || !ContainsNoCase(options, "uninstallable")) return FALSE;
    const CHAR kNotOn[] = "notinstallonwin";
    const size_t kVersionWordStart = 12;  // after "notinstallon": the word begins with "win"
    for (LPCSTR at = options; *at;) {
        if (!ContainsNoCase(at, kNotOn)) break;
        while (!HasPrefixNoCase(at, kNotOn)) ++at;
        BOOL matched = FALSE;
        LPCSTR after = MatchWindowsVersionWord(at + kVersionWordStart, osCode, &matched);
        if (matched) return FALSE;
        at = after > at + kVersionWordStart ? after : at + kVersionWordStart;
    }
    return TRUE;
}

BOOL ReadManufacturerSections(LPCSTR infPath, INT osCode, UninstallListNode **list) {
    HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    BOOL any = FALSE;
    INFCONTEXT line;
    CHAR section[INF_SECTION_MAX];
    for (BOOL more = SetupFindFirstLineA(inf, "Manufacturer", nullptr, &line); more;
         more = SetupFindNextLine(&line, &line))
        if (ChooseModelsSection(inf, &line, osCode, section, sizeof section) && AddListText(list, section)) any = TRUE;
    SetupCloseInfFile(inf);
    return any;
}

BOOL InfListsMatchingId(LPCSTR infPath, INT osCode, UninstallListNode *vidPidList, UninstallListNode *idList) {
    UninstallListNode *sections = nullptr;
    if (!ReadManufacturerSections(infPath, osCode, &sections)) return FALSE;
    BOOL found = FALSE;
    HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf != INVALID_HANDLE_VALUE) {
        CHAR id[INF_FIELD_MAX];
        INFCONTEXT line;
        for (UninstallListNode *s = sections; s && !found; s = s->Next)
            for (BOOL more = SetupFindFirstLineA(inf, s->Text, nullptr, &line); more && !found;
                 more = SetupFindNextLine(&line, &line))
                // The line's second field is its first hardware ID.
                found = GetField(&line, 2, id, sizeof id) && MatchHardwareId(id, vidPidList, idList);
        SetupCloseInfFile(inf);
    }
    FreeList(&sections);
    return found;
}

// Only the names the system gives installed third-party INFs: a system INF
// that lists one of the product's IDs is never the product's to delete.
BOOL ScanInfDirectory(UninstallListNode *vidPidList, UninstallListNode *idList, LPCSTR infDirectory, INT osCode,
                      UninstallListNode **fileList, BOOL skipValidation) {
    CHAR pattern[UNINSTALL_PATH_MAX], path[UNINSTALL_PATH_MAX];
    if (!JoinPath(pattern, sizeof pattern, infDirectory, "*.inf")) return FALSE;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return FALSE;
    BOOL any = FALSE;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsBareInfName(found.cFileName, TRUE)) continue;
        if (!JoinPath(path, sizeof path, infDirectory, found.cFileName)) continue;
        if (!skipValidation && !IsInfUninstallable(path, osCode)) continue;
        if (!InfListsMatchingId(path, osCode, vidPidList, idList)) continue;
        AddInfAndTwin(fileList, path, TRUE);
        any = TRUE;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return any;
}
