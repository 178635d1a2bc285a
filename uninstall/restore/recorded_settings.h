// The settings the bus driver's fixes may change, as the restore reads
// their record names: the fixed table of (key, value, type) and the parser
// of a record name in the kernel's path form.
#pragma once

#include "uninstall/main/uninstall_context.h"

#define RECORDED_KEY_PATH_MAX 1024
// The most data of one record entry the driver writes and the restore reads.
#define RECORDED_DATA_MAX 1024

struct RecordedSetting {
    HKEY Root;  // HKEY_LOCAL_MACHINE or HKEY_USERS
    CHAR KeyPath[RECORDED_KEY_PATH_MAX];
    CHAR ValueName[RECORDED_KEY_PATH_MAX];
};

// "\Registry\Machine\<key>\<value>" or "\Registry\User\<key>\<value>";
// ERROR_PATH_NOT_FOUND for any other form.
DWORD ParseRecordName(LPCSTR recordName, RecordedSetting *out);
// Is it one of the fixes' settings, with the types and sizes they write
// and an old value no larger than the driver records?
BOOL IsRecordableSetting(const RecordedSetting *setting, DWORD newType, DWORD newSize, BOOL hasOld, DWORD oldSize);
