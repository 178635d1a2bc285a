// One system setting written with its undo record. The order is what keeps
// the record honest: the value the setting held goes in first, then the new
// value, then the setting itself; a step that fails takes back the entries
// before it, so the uninstaller never finds a change that was not made, nor
// a change without the value it replaced.
#include "bus/device/bus_context.h"
#include "bus/fixes/system_fixes.h"

namespace {

constexpr ULONG kNameBufferBytes = 512;
// The uninstaller reads no more of an entry than this.
constexpr ULONG kOriginalMaxBytes = 1024;
// Ten digits, the terminator, and one to spare.
constexpr ULONG kDigitsChars = 12;

// The value the setting holds now, verbatim. STATUS_OBJECT_NAME_NOT_FOUND:
// there is none (no key, or no value); any other failure means there may be
// one that cannot be recorded.
struct Original {
    KEY_VALUE_PARTIAL_INFORMATION *Info;
    ULONG Type;
    const UCHAR *Data;
    ULONG Length;
};

NTSTATUS ReadOriginal(const WCHAR *keyPath, const WCHAR *valueName, Original *original) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes);
    if (status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    const ULONG fixed = (ULONG)FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG needed = 0;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, NULL, 0, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        if (needed < fixed || needed - fixed > kOriginalMaxBytes) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            original->Info = (KEY_VALUE_PARTIAL_INFORMATION *)ExAllocatePoolWithTag(NonPagedPool, needed,
                                                                                    VORNUSB_TAG_STRINGS);
            if (original->Info == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ULONG written = 0;
                status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, original->Info, needed, &written);
                // A value that changed size between the two calls is not
                // recorded half.
                if (NT_SUCCESS(status) &&
                    (written < fixed || written > needed || original->Info->DataLength > written - fixed))
                    status = STATUS_BUFFER_OVERFLOW;
            }
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;  // a zero-length buffer cannot succeed
    }
    ZwClose(key);
    if (NT_SUCCESS(status)) {
        original->Type = original->Info->Type;
        original->Data = original->Info->Data;
        original->Length = original->Info->DataLength;
    }
    return status;
}

// "path\name" into the record-name buffer; a name longer than the record
// allows is refused, and nothing is then written.
NTSTATUS BuildRecordName(UNICODE_STRING *record, const WCHAR *keyPath, const WCHAR *valueName) {
    UNICODE_STRING path, name, separator;
    RtlInitUnicodeString(&path, keyPath);
    RtlInitUnicodeString(&name, valueName);
    RtlInitUnicodeString(&separator, KM_WTEXT("\\"));
    const ULONG chars = (ULONG)(path.Length + separator.Length + name.Length) / sizeof(WCHAR);
    if (chars > VORNBUS_RECORD_NAME_MAX_CHARS || chars * sizeof(WCHAR) > record->MaximumLength)
        return STATUS_NAME_TOO_LONG;
    record->Length = 0;
    RtlAppendUnicodeStringToString(record, &path);
    RtlAppendUnicodeStringToString(record, &separator);
    return RtlAppendUnicodeStringToString(record, &name);
}

NTSTATUS SetEntry(HANDLE key, UNICODE_STRING *record, ULONG type, const void *data, ULONG length) {
    return ZwSetValueKey(key, record, 0, type, (PVOID)data, length);
}

// Taking back an entry is best effort: its failure leaves nothing better to do.
void DropEntry(HANDLE key, UNICODE_STRING *record) { ZwDeleteValueKey(key, record); }

NTSTATUS WriteWithRecord(VORNBUS_BUS_CONTEXT *context, UNICODE_STRING *record, const WCHAR *keyPath,
                         const WCHAR *valueName, ULONG type, const void *data, ULONG length,
                         const Original *original) {
    NTSTATUS status;
    if (original != NULL) {
        status = SetEntry(context->OriginalValuesKey, record, original->Type, original->Data, original->Length);
        if (!NT_SUCCESS(status)) return status;
    }
    status = SetEntry(context->NewValuesKey, record, type, data, length);
    if (NT_SUCCESS(status)) {
        status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, keyPath, valueName, type, (PVOID)data, length);
        if (NT_SUCCESS(status)) return status;
        DropEntry(context->NewValuesKey, record);
    }
    if (original != NULL) DropEntry(context->OriginalValuesKey, record);
    return status;
}

}  // namespace

NTSTATUS VORNBUS_WriteSystemSetting(PDEVICE_OBJECT bus, const WCHAR *keyPath, const WCHAR *valueName, ULONG type,
                                    ULONG value) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL || keyPath == NULL || valueName == NULL) return STATUS_INVALID_PARAMETER;
    if (type != REG_DWORD && type != REG_SZ) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (context->NewValuesKey == NULL || context->OriginalValuesKey == NULL) {
        status = VORNBUS_OpenSystemUpdatesKeys(bus);
        if (!NT_SUCCESS(status)) return status;
    }
    WCHAR *nameBuffer = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, kNameBufferBytes, VORNUSB_TAG_STRINGS);
    if (nameBuffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING record = {0, (USHORT)kNameBufferBytes, nameBuffer};
    status = BuildRecordName(&record, keyPath, valueName);
    if (!NT_SUCCESS(status)) {
        ExFreePool(nameBuffer);
        return status;
    }

    ULONG current = 0;
    status = VORNBUS_QueryAbsoluteDword(bus, keyPath, valueName, &current);
    if (NT_SUCCESS(status) && current == value) {
        ExFreePool(nameBuffer);
        return status;
    }

    // The new data: four bytes, or the decimal text with its terminator.
    ULONG dword = value;
    WCHAR digits[kDigitsChars];
    const void *data = &dword;
    ULONG length = sizeof dword;
    if (type == REG_SZ) {
        UNICODE_STRING text = {0, (USHORT)sizeof digits, digits};
        status = RtlIntegerToUnicodeString(value, 10, &text);
        if (!NT_SUCCESS(status) || text.Length + sizeof(WCHAR) > sizeof digits) {
            ExFreePool(nameBuffer);
            return NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
        }
        digits[text.Length / sizeof(WCHAR)] = 0;
        data = digits;
        length = text.Length + sizeof(WCHAR);
    }

    Original original = {NULL, REG_NONE, NULL, 0};
    status = ReadOriginal(keyPath, valueName, &original);
    if (NT_SUCCESS(status)) {
        status = WriteWithRecord(context, &record, keyPath, valueName, type, data, length, &original);
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        status = WriteWithRecord(context, &record, keyPath, valueName, type, data, length, NULL);
    }
    // Any other failure: a value may be there that could not be kept, so the
    // setting is not touched.
    if (original.Info != NULL) ExFreePool(original.Info);
    ExFreePool(nameBuffer);
    return status;
}
