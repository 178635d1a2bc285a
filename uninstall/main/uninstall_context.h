// The state of one uninstaller run, its lists, its result codes and the
// routines of the program's frame that other parts call.
#pragma once

#include "uninstall/main/product_record.h"
#include "um/um.h"

#define UNINSTALL_TEXT_MAX 1024       // a list text, with its terminator
#define UNINSTALL_KEY_PATH_MAX 10240  // a value-list key path, with its terminator
#define UNINSTALL_PATH_MAX (MAX_PATH + 1)
#define UNINSTALL_COMMAND_LINE_MAX 1024

// Results; each is also the process's exit code.
#define UNINSTALL_RESULT_SUCCESS 0
#define UNINSTALL_RESULT_REBOOT_NEEDED 2
#define UNINSTALL_RESULT_CANCELLED 3
#define UNINSTALL_RESULT_ALREADY_RUNNING 4
#define UNINSTALL_RESULT_DIALOG_CANCELLED 5
#define UNINSTALL_RESULT_BAD_SWITCH 8
#define UNINSTALL_RESULT_UNSUPPORTED_WINDOWS 9
#define UNINSTALL_RESULT_WRONG_WINDOWS 10
// The re-run entry of "-before_rebooting" could not be written.
#define UNINSTALL_RESULT_RERUN_NOT_REGISTERED 11
#define UNINSTALL_RESULT_NO_COMPATIBLE_DRIVER 12
#define UNINSTALL_RESULT_NOT_ADMINISTRATOR 13
#define UNINSTALL_RESULT_DEVICE_PRESENT 14
// Devices or files of the product remain after the removal.
#define UNINSTALL_RESULT_NOT_REMOVED 15
#define UNINSTALL_RESULT_NO_DIALOG (-1)

struct UninstallListNode {
    UninstallListNode *Next;
    CHAR Text[UNINSTALL_TEXT_MAX];
};

struct UninstallValueNode {
    UninstallValueNode *Next;
    CHAR KeyPath[UNINSTALL_KEY_PATH_MAX];
    CHAR ValueName[UNINSTALL_TEXT_MAX];
};

struct UninstallContext {
    const ProductRecord *Record;
    INT OsCode;
    DWORD Quiet;
    DWORD LeaveSource;
    DWORD ForceRebootPrompt;
    DWORD MsiMode;
    DWORD ShowError;
    DWORD PrefixOnly;
    DWORD ForceRebooting;
    DWORD BeforeRebooting;
    DWORD IgnoreBeforeRebootCmd;
    DWORD SkipInfValidation;
    DWORD IgnoreAllErrors;
    DWORD LeaveServiceRegistryKeys;
    CHAR WindowsDirectory[UNINSTALL_PATH_MAX];
    CHAR OwnPath[UNINSTALL_PATH_MAX];
    CHAR InstallPath[UNINSTALL_PATH_MAX];
    CHAR CreatedPath[UNINSTALL_PATH_MAX];
    DWORD CreatedPathSet;
    UninstallListNode *VidPidList;
    DWORD VidPidFromKey;
    UninstallListNode *IdList;
    UninstallListNode *DriverKeyList;
    UninstallListNode *FileList;
    UninstallListNode *KeyList;
    UninstallValueNode *ValueList;
    UninstallListNode *DeviceList;
    DWORD RebootNeeded;
    CHAR ProductKeyPath[UNINSTALL_PATH_MAX];
};

// --- lists: singly linked, new nodes at the head ---
// False when the text does not fit a node or no memory is left.
BOOL AddListText(UninstallListNode **list, LPCSTR text);
BOOL AddListValue(UninstallValueNode **list, LPCSTR keyPath, LPCSTR valueName);
void FreeList(UninstallListNode **list);
void FreeValueList(UninstallValueNode **list);
// Frees every list of the context.
void FreeUninstallLists(UninstallContext *context);

// --- the frame ---
INT DetectOsCode(void);
// NT family: OsCode 7 to 17; Windows 95 family: 1 to 5.
BOOL IsNtFamily(INT osCode);
LPCSTR MatchWindowsVersionWord(LPCSTR text, INT osCode, BOOL *matched);
INT ParseUninstallSwitches(LPCSTR text, UninstallContext *context);
BOOL IsUserAdministrator(void);
BOOL RegisterRunOnceRestart(LPCSTR valueName, LPCSTR ownPath);
// Stores the Windows directory and the program's own path; a path that does
// not fit is left empty.
void StoreProgramPaths(UninstallContext *context);
INT_PTR CALLBACK UninstallDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT RunUninstaller(ProductRecord *record, HINSTANCE instance, LPCSTR commandLine);
// ASCII case-insensitive prefix test: does `text` begin with `prefix`?
BOOL HasPrefixNoCase(LPCSTR text, LPCSTR prefix);
