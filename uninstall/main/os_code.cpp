// The uninstaller's own Windows-version code and the version words of
// "-ensure_" (and of INF files) that name sets of those codes.
#include "uninstall/main/uninstall_context.h"

namespace {

typedef void(WINAPI *GetNativeSystemInfoRoutine)(LPSYSTEM_INFO);

// The native processor architecture, looked up by name in the system
// directory's kernel32.dll; unknown when any piece is missing.
WORD NativeArchitecture() {
    CHAR path[UNINSTALL_PATH_MAX];
    UINT length = GetSystemDirectoryA(path, sizeof path);
    if (length == 0 || length >= sizeof path) return PROCESSOR_ARCHITECTURE_UNKNOWN;
    if (FAILED(StringCchCatA(path, sizeof path, "\\kernel32.dll"))) return PROCESSOR_ARCHITECTURE_UNKNOWN;
    HMODULE kernel32 = LoadLibraryA(path);
    if (!kernel32) return PROCESSOR_ARCHITECTURE_UNKNOWN;
    WORD architecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    FARPROC found = GetProcAddress(kernel32, "GetNativeSystemInfo");
    if (found) {
        SYSTEM_INFO info;
        ZeroMemory(&info, sizeof info);
        reinterpret_cast<GetNativeSystemInfoRoutine>(reinterpret_cast<void *>(found))(&info);
        architecture = info.wProcessorArchitecture;
    }
    FreeLibrary(kernel32);
    return architecture;
}

// x86, x64, IA-64 -> first, first + 1, first + 2; anything else 0.
INT ByArchitecture(INT first) {
    switch (NativeArchitecture()) {
    case PROCESSOR_ARCHITECTURE_INTEL: return first;
    case PROCESSOR_ARCHITECTURE_AMD64: return first + 1;
    case PROCESSOR_ARCHITECTURE_IA64: return first + 2;
    default: return 0;
    }
}

struct VersionWord {
    LPCSTR word;
    INT low, high;  // the codes it names
};

// In the order they are tried: a longer word before its own prefix.
const VersionWord kVersionWords[] = {
    {"win98vers", 3, 4}, {"win98se", 4, 4}, {"win98", 3, 3},      {"winme", 5, 5},
    {"winver4", 3, 5},   {"win2k", 7, 7},   {"winxp", 8, 8},      {"winserv2003", 9, 9},
    {"winver5", 7, 17},  {"winvista", 12, 14}, {"win7", 15, 17},
};

}  // namespace

BOOL IsNtFamily(INT osCode) { return osCode >= 7 && osCode <= 17; }

INT DetectOsCode(void) {
    OSVERSIONINFOEXA version;
    ZeroMemory(&version, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) return 0;
    DWORD major = version.dwMajorVersion, minor = version.dwMinorVersion;
    CHAR servicePack = version.szCSDVersion[0] ? version.szCSDVersion[1] : '\0';
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (major != 4) return 0;
        if (minor == 0) return servicePack == 'B' || servicePack == 'C' ? 2 : 1;
        if (minor == 10) {
            if (servicePack == 'A') return 4;
            return (version.dwBuildNumber & 0xFFFF) == 3000 ? 5 : 3;
        }
        return minor == 90 ? 5 : 0;
    }
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
    if (major <= 4) return 6;
    if (major >= 7) return 18;
    if (major == 5) {
        if (minor == 0) return 7;
        if (minor == 1) return 8;
        return minor == 2 ? ByArchitecture(9) : 0;
    }
    if (minor == 0) return ByArchitecture(12);
    return minor == 1 ? ByArchitecture(15) : 0;
}

BOOL HasPrefixNoCase(LPCSTR text, LPCSTR prefix) {
    for (; *prefix; ++text, ++prefix) {
        CHAR a = *text, b = *prefix;
        if (a >= 'A' && a <= 'Z') a = CHAR(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = CHAR(b - 'A' + 'a');
        if (a != b) return FALSE;  // also at the end of `text`
    }
    return TRUE;
}

LPCSTR MatchWindowsVersionWord(LPCSTR text, INT osCode, BOOL *matched) {
    *matched = FALSE;
    for (const auto &entry : kVersionWords) {
        if (!HasPrefixNoCase(text, entry.word)) continue;
        *matched = osCode >= entry.low && osCode <= entry.high;
        size_t length = 0;
        StringCchLengthA(entry.word, 32, &length);
        return text + length;
    }
    return text;
}
