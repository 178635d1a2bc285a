// kernel32's named mutex, version information, modules (kernel32.dll and
// its GetNativeSystemInfo, looked up by name) and the program's paths.
#include <cstring>

#include "win32/win32.h"

using sim::CurrentWin32;
using sim::Win32;

// Answers system queries from the current Win32 object's settings, which also decide which calls
// fail. Modules come in two forms: fixed addresses that stand for kernel32 and the program, and
// handle table entries made by LoadLibraryA. GetProcAddress accepts kernel32's fixed address as
// well as loaded entries, and FreeLibrary closes just the latter. Failures are reported through
// LastError, apart from a short buffer in CopyPath, which shows in the returned size alone.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    Win32 &w = CurrentWin32();
    if (DWORD e = w.Settings().mutexCreateError) {
        w.LastError() = e;
        return nullptr;
    }
    // An existing name opens the same mutex and says so; names compare
    // case-sensitively.
    std::string name = lpName ? lpName : "";
    // Must be asked before AddMutexName below, or a new name would look as if it already existed.
    // An unnamed mutex is never reported as existing.
    bool existed = !name.empty() && w.MutexExists(name);
    HANDLE h = w.NewHandle({Win32::HandleKind::Mutex, name});
    if (!name.empty()) w.AddMutexName(name);
    // The error is set on success too, so a caller testing for ERROR_ALREADY_EXISTS does not see a
    // stale value.
    w.LastError() = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    Win32 &w = CurrentWin32();
    if (!lpVersionInformation) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Read before the memset below clears the structure. The caller must set it to one of the two
    // structure sizes, which also bounds how much is cleared.
    DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if ((size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) || w.Settings().versionFails) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    const sim::Win32Version &v = w.Settings().version;
    // With the larger structure, the fields beyond the basic ones are left zero.
    memset(lpVersionInformation, 0, size);
    lpVersionInformation->dwOSVersionInfoSize = size;
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = v.platform;
    // Copies at most one byte less than the field, so the zero left by memset ends a long string.
    strncpy(lpVersionInformation->szCSDVersion, v.csd.c_str(), sizeof lpVersionInformation->szCSDVersion - 1);
    return TRUE;
}

namespace {

int kKernel32Image;  // what kernel32's module handle points at
int kProgramImage;   // and the program's own

// Reached through the pointer GetProcAddress returns. Fields not set here read as zero.
void WINAPI HostGetNativeSystemInfo(LPSYSTEM_INFO info) {
    memset(info, 0, sizeof *info);
    info->wProcessorArchitecture = CurrentWin32().Settings().nativeArchitecture;
    info->dwPageSize = 4096;
    info->dwNumberOfProcessors = 1;
    info->dwAllocationGranularity = 65536;
}

// A system DLL by its bare name, with or without ".dll", or in the system
// directory.
bool IsSystemDll(Win32 &w, LPCSTR name, const std::string &stem) {
    if (!name) return false;
    std::string n = Win32::Upper(name);
    if (n == stem + ".DLL" || n == stem) return true;
    const std::string &dir = w.Settings().systemDirectory;
    // The empty check keeps "\KERNEL32.DLL" from matching when no system directory is set.
    return !dir.empty() && n == Win32::Upper(dir + "\\" + stem + ".dll");
}

bool IsKernel32(Win32 &w, LPCSTR name) { return IsSystemDll(w, name, "KERNEL32"); }
bool IsSetupApi(Win32 &w, LPCSTR name) { return IsSystemDll(w, name, "SETUPAPI"); }

HMODULE Kernel32Module() { return reinterpret_cast<HMODULE>(&kKernel32Image); }

// Copies a path out as the Get*Directory functions do: its length when it
// fits, else the size needed with its terminator.
UINT CopyPath(const std::string &path, LPSTR buffer, UINT size) {
    // For a 10-character path, size 11 copies it and returns 10, while size 10 writes nothing and
    // returns 11. A caller can thus tell the cases apart by comparing the result with size.
    if (path.size() + 1 > size || !buffer) return UINT(path.size() + 1);
    memcpy(buffer, path.c_str(), path.size() + 1);
    return UINT(path.size());
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    Win32 &w = CurrentWin32();
    // When setupapi is set as not loadable, control falls to the kernel32 test, which its name
    // fails, and so to ERROR_MOD_NOT_FOUND.
    if (IsSetupApi(w, lpLibFileName) && w.Settings().setupapiLoadable)
        return reinterpret_cast<HMODULE>(w.NewHandle({Win32::HandleKind::Module, "setupapi.dll"}));
    if (!IsKernel32(w, lpLibFileName) || !w.Settings().kernel32Loadable) {
        w.LastError() = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    // Each load is a reference FreeLibrary must drop; the handle table
    // tracks it so a missing FreeLibrary shows.
    return reinterpret_cast<HMODULE>(w.NewHandle({Win32::HandleKind::Module, "kernel32.dll"}));
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    Win32 &w = CurrentWin32();
    // The program's module is an address, not a handle table entry.
    if (!lpModuleName) return reinterpret_cast<HMODULE>(&kProgramImage);
    if (!IsKernel32(w, lpModuleName) || !w.Settings().kernel32Loadable) {
        w.LastError() = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    // Returns the fixed address and adds no reference, so nothing has to be freed.
    return Kernel32Module();
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Win32 &w = CurrentWin32();
    Win32::HandleObject *o = w.LookupHandle(reinterpret_cast<HANDLE>(hModule));
    // The fixed address has no table entry behind it, hence the separate comparison; other values
    // must be Module handles.
    bool kernel32 = hModule == Kernel32Module() || (o && o->kind == Win32::HandleKind::Module);
    if (!kernel32) {
        w.LastError() = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // A value that fits in 16 bits is an ordinal, not a pointer, and must not reach strcmp.
    // Ordinals end in ERROR_PROC_NOT_FOUND.
    bool byName = lpProcName && !IS_INTRESOURCE(lpProcName);
    // Handled before the kernel32 names so that neither module offers the other's function.
    if (o && o->kind == Win32::HandleKind::Module && o->name == "setupapi.dll") {
        if (byName && strcmp(lpProcName, "SetupUninstallOEMInfA") == 0 && w.Settings().hasSetupUninstallOEMInf)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&SetupUninstallOEMInfA));
        w.LastError() = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    if (byName && strcmp(lpProcName, "GetNativeSystemInfo") == 0 && w.Settings().hasGetNativeSystemInfo)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&HostGetNativeSystemInfo));
    w.LastError() = ERROR_PROC_NOT_FOUND;
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Win32 &w = CurrentWin32();
    // The address from GetModuleHandleA holds no reference, so there is nothing to close.
    if (hLibModule == Kernel32Module()) return TRUE;
    Win32::HandleObject *o = w.LookupHandle(reinterpret_cast<HANDLE>(hLibModule));
    if (!o || o->kind != Win32::HandleKind::Module) {
        w.LastError() = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    w.CloseWin32Handle(reinterpret_cast<HANDLE>(hLibModule));
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    Win32 &w = CurrentWin32();
    // Only the program's own path is offered, and it is asked for with a null module.
    if (hModule || !lpFilename || nSize == 0) {
        w.LastError() = hModule ? ERROR_MOD_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    const std::string &path = w.Settings().modulePath;
    // Strictly less, to leave room for the terminator: a 10-character path needs nSize 11.
    if (path.size() < nSize) {
        memcpy(lpFilename, path.c_str(), path.size() + 1);
        w.LastError() = ERROR_SUCCESS;
        return DWORD(path.size());
    }
    // Too long: cut and terminated (Vista and later; XP left it
    // unterminated), the full size returned and the error set.
    memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    w.LastError() = ERROR_INSUFFICIENT_BUFFER;
    return nSize;
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    Win32 &w = CurrentWin32();
    // An empty setting makes the call fail with 0, which CopyPath would not do.
    if (w.Settings().systemDirectory.empty()) {
        w.LastError() = ERROR_PATH_NOT_FOUND;
        return 0;
    }
    return CopyPath(w.Settings().systemDirectory, lpBuffer, uSize);
}

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return CopyPath(CurrentWin32().Settings().windowsDirectory, lpBuffer, uSize);
}
