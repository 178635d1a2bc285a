// Settings and single values from a device's registry keys. Every key is
// opened through IoOpenDeviceRegistryKey as the companion library finds it;
// the key types are PLUGPLAY_REGKEY_DEVICE and PLUGPLAY_REGKEY_DRIVER. All of
// this runs at PASSIVE_LEVEL.
#pragma once

#include "km/km.h"

// One entry of a constant settings table.
typedef struct _VORNUSB_SETTING {
    const WCHAR *Name;  // registry value name, zero-terminated
    ULONG Default;
} VORNUSB_SETTING;

// One read setting. The reader allocates an array of these, one per table
// entry in table order (non-paged pool, QXgz, zero-filled); the caller owns
// and frees it.
typedef struct _VORNUSB_SETTING_VALUE {
    ULONG Value;
    ULONG Default;  // copied from the table
    UCHAR Found;    // 1: the registry held the value; 0: the default was taken
} VORNUSB_SETTING_VALUE;

// The framework's own settings, read from the driver key when a device is
// added. The index of each entry in VORNUSB_FrameworkSettings:
enum {
    VORNUSB_FW_SETTING_MCPC_OPERATIONAL_LINK = 0,
    VORNUSB_FW_SETTING_MCPC_OPERATIONAL_MODE = 1,
    VORNUSB_FW_SETTING_MINIMUM_INT_PIPE_INTERVAL = 2,
    VORNUSB_FW_SETTING_ENABLE_CR3329 = 3,  // read, but the device takes its own read of the value
    VORNUSB_FW_SETTING_ALLOW_REMOTE_WAKEUP = 4,
    VORNUSB_FW_SETTING_ENABLE_SELECTIVE_SUSPEND = 5,
    VORNUSB_FW_SETTING_SS_IDLE_DETECTION_INTERVAL = 6,
    VORNUSB_FW_SETTING_REMOVABLE_CHILDREN = 7,
    VORNUSB_FW_SETTING_ENABLE_CR3840 = 8,
    VORNUSB_FW_SETTING_ENABLE_CR6394 = 9,
    VORNUSB_FW_SETTING_CONFIGURATION = 10,  // value and Found: the preferred configuration
    VORNUSB_FW_SETTING_DEBUG_LEVEL = 11,
    VORNUSB_FW_SETTING_DEVICE_WATCHDOG_INTERVAL = 12,
    VORNUSB_FW_SETTING_INIT_ACTIVITY_BUG_CHECK = 13,
    VORNUSB_FW_SETTING_COUNT = 14
};

// Entries that nothing uses are still read: a bad value there fails the table
// like any other.
extern const VORNUSB_SETTING VORNUSB_FrameworkSettings[VORNUSB_FW_SETTING_COUNT];

// Opens the PDO's driver key for reading and reads the table from it. An open
// that fails (also a failed companion lookup) is returned with *values null.
NTSTATUS VORNUSB_ReadSettingsTable(VORNUSB_SETTING_VALUE **values, const VORNUSB_SETTING *table, ULONG count,
                                   DEVICE_OBJECT *pdo);

// Reads the table from an open key. A missing value takes its default; any
// other failure stops the read and is returned, and the array, filled up to
// the entry before, stays in *values for the caller to free. Count 0 gives
// STATUS_INVALID_PARAMETER, a failed allocation
// STATUS_INSUFFICIENT_RESOURCES, both with *values null.
NTSTATUS VORNUSB_ReadSettingsFromKey(VORNUSB_SETTING_VALUE **values, const VORNUSB_SETTING *table, ULONG count,
                                     HANDLE key);

// One settings value: a REG_DWORD of at least 4 bytes (its first four), or a
// REG_BINARY of one to four bytes read little-endian. Any other type or
// length is STATUS_UNSUCCESSFUL; a value that does not exist is
// STATUS_OBJECT_NAME_NOT_FOUND. *value is written only on success.
NTSTATUS VORNUSB_QueryDwordValue(HANDLE key, const WCHAR *name, ULONG *value);

// One value of the PDO's key of the given type; callers take any failure as
// "not set".
NTSTATUS VORNUSB_ReadDriverKeyDword(DEVICE_OBJECT *pdo, ULONG keyType, const WCHAR *name, ULONG *value);

// Writes a 4-byte REG_DWORD, or with a null value deletes the named value.
NTSTATUS VORNUSB_WriteDriverKeyDword(DEVICE_OBJECT *pdo, ULONG keyType, const WCHAR *name, const ULONG *value);

// A REG_SZ value into a new zero-terminated pool string (QXgz) that the
// caller frees; *string is null unless this succeeds. The string is always
// terminated, whether or not the stored data carried a terminator; a stored
// odd byte at the end (half a character) is dropped. A type other than REG_SZ
// is STATUS_UNSUCCESSFUL; a value too long for the query buffer fails with
// the query's status.
NTSTATUS VORNUSB_ReadRegistryString(DEVICE_OBJECT *pdo, ULONG keyType, const WCHAR *name, WCHAR **string);
