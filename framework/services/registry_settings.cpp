// Registry reads and writes of the framework. Nothing the registry reports
// about a value's layout is taken on trust: the data offset and length of a
// query record are checked against what the query actually wrote before a
// byte of data is read.
#include "framework/services/registry_settings.h"

#include "framework/services/companion_services.h"
#include "framework/services/pool_tags.h"

const VORNUSB_SETTING VORNUSB_FrameworkSettings[VORNUSB_FW_SETTING_COUNT] = {
    {KM_WTEXT("MCPCOperationalLink"), 0},
    {KM_WTEXT("MCPCOperationalMode"), 0},
    {KM_WTEXT("MinimumIntPipeInterval"), 0},
    {KM_WTEXT("EnableCR3329"), 0},
    {KM_WTEXT("AllowRemoteWakeup"), 0},
    {KM_WTEXT("EnableSelectiveSuspend"), 0},
    {KM_WTEXT("SSIdleDetectionInterval"), 5000},
    {KM_WTEXT("RemovableChildren"), 1},
    {KM_WTEXT("EnableCR3840"), 0},
    {KM_WTEXT("EnableCR6394"), 0},
    {KM_WTEXT("Configuration"), 0},
    {KM_WTEXT("VORNUSB_DebugLevel"), 0},
    {KM_WTEXT("DeviceWatchdogIntervalInMsec"), 1000},
    {KM_WTEXT("InitActivityBugCheck"), 0},
};

namespace {

// A settings value with the longest name of any table fits with room to
// spare; longer data is not a settings value and fails as an overflow.
constexpr ULONG kDwordQueryBytes = 128;
// Port names and device names; the buffer comes from pool, not the stack.
constexpr ULONG kStringQueryBytes = 512;

// The data of a full-information record, when the record is sound: the name
// and the data lie inside what the query wrote and inside the buffer, the
// data after the name.
BOOLEAN RecordData(const KEY_VALUE_FULL_INFORMATION *info, ULONG bufferLength, ULONG resultLength,
                   const UCHAR **data, ULONG *length) {
    const ULONG fixed = (ULONG)FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    const ULONG written = resultLength < bufferLength ? resultLength : bufferLength;
    if (written < fixed) return FALSE;
    if (info->NameLength > written - fixed) return FALSE;
    // Empty data has no place to check; its offset may point anywhere.
    if (info->DataLength == 0) {
        *data = NULL;
        *length = 0;
        return TRUE;
    }
    if (info->DataOffset < fixed + info->NameLength || info->DataOffset > written) return FALSE;
    if (info->DataLength > written - info->DataOffset) return FALSE;
    *data = (const UCHAR *)info + info->DataOffset;
    *length = info->DataLength;
    return TRUE;
}

ULONG LittleEndian(const UCHAR *data, ULONG count) {
    ULONG value = 0;
    for (ULONG i = 0; i < count; ++i) value |= (ULONG)data[i] << (8 * i);
    return value;
}

NTSTATUS InitName(UNICODE_STRING *name, const WCHAR *text) {
    if (text == NULL) return STATUS_INVALID_PARAMETER;
    RtlInitUnicodeString(name, text);
    return STATUS_SUCCESS;
}

// Reads one REG_SZ from an open key into a new terminated string.
NTSTATUS ReadString(HANDLE key, const WCHAR *name, WCHAR **string) {
    UNICODE_STRING valueName;
    NTSTATUS status = InitName(&valueName, name);
    if (!NT_SUCCESS(status)) return status;
    KEY_VALUE_FULL_INFORMATION *info =
        (KEY_VALUE_FULL_INFORMATION *)ExAllocatePoolWithTag(NonPagedPool, kStringQueryBytes, VORNUSB_TAG_STRINGS);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, kStringQueryBytes, &resultLength);
    if (NT_SUCCESS(status)) {
        const UCHAR *data = NULL;
        ULONG length = 0;
        if (info->Type != REG_SZ || !RecordData(info, kStringQueryBytes, resultLength, &data, &length)) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            // Whole characters only, and always room for the terminator.
            const ULONG chars = length / sizeof(WCHAR);
            const SIZE_T bytes = ((SIZE_T)chars + 1) * sizeof(WCHAR);
            WCHAR *copy = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, bytes, VORNUSB_TAG_GENERAL);
            if (copy == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                if (chars != 0) RtlCopyMemory(copy, data, (SIZE_T)chars * sizeof(WCHAR));
                copy[chars] = UNICODE_NULL;
                *string = copy;
                status = STATUS_SUCCESS;
            }
        }
    }
    ExFreePool(info);
    return status;
}

}  // namespace

NTSTATUS VORNUSB_QueryDwordValue(HANDLE key, const WCHAR *name, ULONG *value) {
    if (value == NULL) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING valueName;
    NTSTATUS status = InitName(&valueName, name);
    if (!NT_SUCCESS(status)) return status;
    // ULONG elements keep the record aligned as the query requires.
    ULONG buffer[kDwordQueryBytes / sizeof(ULONG)];
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, sizeof buffer, &resultLength);
    if (!NT_SUCCESS(status)) return status;
    const KEY_VALUE_FULL_INFORMATION *info = (const KEY_VALUE_FULL_INFORMATION *)buffer;
    const UCHAR *data = NULL;
    ULONG length = 0;
    if (!RecordData(info, sizeof buffer, resultLength, &data, &length)) return STATUS_UNSUCCESSFUL;
    switch (info->Type) {
        case REG_DWORD:
            if (length < sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
            *value = LittleEndian(data, sizeof(ULONG));
            return status;
        case REG_BINARY:
            // One to four bytes; a longer blob is not a number.
            if (length < 1 || length > sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
            *value = LittleEndian(data, length);
            return status;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS VORNUSB_ReadSettingsFromKey(VORNUSB_SETTING_VALUE **values, const VORNUSB_SETTING *table, ULONG count,
                                     HANDLE key) {
    if (values == NULL) return STATUS_INVALID_PARAMETER;
    *values = NULL;
    if (count == 0 || table == NULL) return STATUS_INVALID_PARAMETER;
    const SIZE_T bytes = (SIZE_T)count * sizeof(VORNUSB_SETTING_VALUE);
    VORNUSB_SETTING_VALUE *array =
        (VORNUSB_SETTING_VALUE *)ExAllocatePoolWithTag(NonPagedPool, bytes, VORNUSB_TAG_GENERAL);
    if (array == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(array, bytes);
    *values = array;
    for (ULONG i = 0; i < count; ++i) {
        array[i].Default = table[i].Default;
        NTSTATUS status = VORNUSB_QueryDwordValue(key, table[i].Name, &array[i].Value);
        if (NT_SUCCESS(status)) {
            array[i].Found = 1;
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            array[i].Value = table[i].Default;
            array[i].Found = 0;
        } else {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_ReadSettingsTable(VORNUSB_SETTING_VALUE **values, const VORNUSB_SETTING *table, ULONG count,
                                   DEVICE_OBJECT *pdo) {
    if (values == NULL) return STATUS_INVALID_PARAMETER;
    *values = NULL;
    HANDLE key = NULL;
    NTSTATUS status = VORNUSB_OpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = VORNUSB_ReadSettingsFromKey(values, table, count, key);
    ZwClose(key);
    return status;
}

NTSTATUS VORNUSB_ReadDriverKeyDword(DEVICE_OBJECT *pdo, ULONG keyType, const WCHAR *name, ULONG *value) {
    HANDLE key = NULL;
    NTSTATUS status = VORNUSB_OpenDeviceRegistryKey(pdo, keyType, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = VORNUSB_QueryDwordValue(key, name, value);
    ZwClose(key);
    return status;
}

NTSTATUS VORNUSB_WriteDriverKeyDword(DEVICE_OBJECT *pdo, ULONG keyType, const WCHAR *name, const ULONG *value) {
    UNICODE_STRING valueName;
    NTSTATUS status = InitName(&valueName, name);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = NULL;
    status = VORNUSB_OpenDeviceRegistryKey(pdo, keyType, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    if (value != NULL) {
        ULONG data = *value;
        status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &data, sizeof data);
    } else {
        status = RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, (PCWSTR)key, name);
    }
    ZwClose(key);
    return status;
}

NTSTATUS VORNUSB_ReadRegistryString(DEVICE_OBJECT *pdo, ULONG keyType, const WCHAR *name, WCHAR **string) {
    if (string == NULL) return STATUS_INVALID_PARAMETER;
    *string = NULL;
    HANDLE key = NULL;
    NTSTATUS status = VORNUSB_OpenDeviceRegistryKey(pdo, keyType, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = ReadString(key, name, string);
    ZwClose(key);
    return status;
}
