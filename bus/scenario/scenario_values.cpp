// Reading single values of the bus device's driver key and its subkeys by
// path, with one RtlQueryRegistryValues call relative to the opened key.
#include "bus/scenario/scenario_values.h"

namespace {

enum ValueKind { kDword, kBinary, kString };

// Kind decides which pointers are in use: Value for kDword; Buffer, BufferLength and Size for
// kBinary; Text for kString. Value, Size and Text point at locals of the reading function, so a
// context lasts for one Query call.
struct QueryContext {
    ValueKind Kind;
    ULONG *Value;
    UCHAR *Buffer;
    ULONG BufferLength;
    ULONG *Size;
    WCHAR **Text;
};

// A query routine's failure is the call's failure.
NTSTATUS QueryValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    UNREFERENCED_PARAMETER(name);
    UNREFERENCED_PARAMETER(entryContext);
    QueryContext *query = (QueryContext *)context;
    const UCHAR *bytes = (const UCHAR *)data;
    if (query->Kind == kDword) {
        if (type == REG_DWORD && length >= 4) {
            *query->Value = bytes[0] | (ULONG)bytes[1] << 8 | (ULONG)bytes[2] << 16 | (ULONG)bytes[3] << 24;
            return STATUS_SUCCESS;
        }
        if (type != REG_BINARY || length < 1 || length > 4) return STATUS_UNSUCCESSFUL;
        ULONG value = 0;
        // Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234; high bytes that are not stored count as
        // zero.
        for (ULONG k = 0; k < length; ++k) value |= (ULONG)bytes[k] << (8 * k);
        *query->Value = value;
        return STATUS_SUCCESS;
    }
    if (query->Kind == kString) {
        if (type != REG_SZ) return STATUS_UNSUCCESSFUL;
        // The stored data need not end in a terminator, nor hold whole
        // characters; only the characters before the first NUL count.
        const ULONG stored = length / sizeof(WCHAR);
        const WCHAR *text = (const WCHAR *)data;
        // A length of 7 bytes gives 3 whole characters, and the odd byte is ignored.
        ULONG chars = 0;
        while (chars < stored && text[chars] != 0) ++chars;
        if (chars == 0) return STATUS_INVALID_PARAMETER;
        // The extra character is for the terminator the stored data may lack. The block is handed
        // over through Text.
        WCHAR *copy = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), VORNUSB_TAG_GENERAL);
        if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(copy, text, chars * sizeof(WCHAR));
        copy[chars] = 0;
        *query->Text = copy;
        return STATUS_SUCCESS;
    }
    if (type != REG_BINARY || length < 1) return STATUS_UNSUCCESSFUL;
    // A first call without a buffer learns the size, so that the caller can allocate before the
    // second.
    if (query->Buffer == NULL) {
        *query->Size = length;
        return STATUS_SUCCESS;
    }
    // The value may have grown since its size was asked for.
    if (length > query->BufferLength) return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(query->Buffer, data, length);
    *query->Size = length;
    return STATUS_SUCCESS;
}

NTSTATUS Query(PDEVICE_OBJECT pdo, const WCHAR *path, QueryContext *context) {
    if (pdo == NULL || path == NULL) return STATUS_INVALID_PARAMETER;
    ULONG length = 0;
    ULONG split = 0;  // index after the last '\', 0 without one
    // In Scenarios\Scenario the separator is at index 9, so split is 10: the subkey is the first 9
    // characters and the value name starts at path + 10.
    for (; path[length] != 0; ++length)
        if (path[length] == '\\') split = length + 1;
    WCHAR *subkey = NULL;
    if (split > 0) {
        // The size is exact: split - 1 characters before the last separator, and a NUL where the
        // separator was.
        subkey = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, split * sizeof(WCHAR), VORNUSB_TAG_STRINGS);
        if (subkey == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(subkey, path, (split - 1) * sizeof(WCHAR));
        subkey[split - 1] = 0;
    }
    HANDLE key = NULL;
    NTSTATUS status = VORNUSB_OpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (NT_SUCCESS(status)) {
        // Room for a subkey entry and a value entry; the entry after the last one used stays
        // zeroed, which ends the table.
        RTL_QUERY_REGISTRY_TABLE table[3];
        RtlZeroMemory(table, sizeof table);
        ULONG at = 0;
        // This entry has no query routine. It makes the entry after it look under the subkey, so
        // it must come first.
        if (subkey != NULL) {
            table[at].Flags = RTL_QUERY_REGISTRY_SUBKEY;
            table[at].Name = (PWSTR)subkey;
            ++at;
        }
        table[at].QueryRoutine = QueryValue;
        // REQUIRED turns a missing value into STATUS_OBJECT_NAME_NOT_FOUND, which
        // VORNBUS_ReadInterfaceFlags tells apart from other failures. NOEXPAND hands the value
        // over as stored, in one call, so the type checks in QueryValue see its real type.
        table[at].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
        table[at].Name = (PWSTR)(path + split);
        table[at].DefaultType = REG_NONE;
        status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, (PCWSTR)key, table, context, NULL);
        ZwClose(key);
    }
    // The table points at this string, so it can be freed only after the query.
    if (subkey != NULL) ExFreePool(subkey);
    return status;
}

}  // namespace

NTSTATUS VORNBUS_ReadScenarioDword(PDEVICE_OBJECT pdo, ULONG keyType, const WCHAR *path, ULONG *value) {
    UNREFERENCED_PARAMETER(keyType);  // always the driver key
    ULONG read = 0;
    QueryContext context = {kDword, &read, NULL, 0, NULL, NULL};
    NTSTATUS status = Query(pdo, path, &context);
    if (NT_SUCCESS(status)) *value = read;
    return status;
}

NTSTATUS VORNBUS_ReadScenarioBinary(PDEVICE_OBJECT pdo, ULONG keyType, const WCHAR *path, UCHAR *buffer,
                                    ULONG bufferLength, ULONG *size) {
    UNREFERENCED_PARAMETER(keyType);
    ULONG read = 0;
    QueryContext context = {kBinary, NULL, buffer, bufferLength, &read, NULL};
    NTSTATUS status = Query(pdo, path, &context);
    *size = NT_SUCCESS(status) ? read : 0;
    return status;
}

NTSTATUS VORNBUS_ReadScenarioString(PDEVICE_OBJECT pdo, ULONG keyType, const WCHAR *path, WCHAR **text) {
    UNREFERENCED_PARAMETER(keyType);
    *text = NULL;
    WCHAR *read = NULL;
    QueryContext context = {kString, NULL, NULL, 0, NULL, &read};
    NTSTATUS status = Query(pdo, path, &context);
    // A copy made before a later failure is not the caller's.
    if (!NT_SUCCESS(status) && read != NULL) {
        ExFreePool(read);
        read = NULL;
    }
    *text = read;
    return status;
}

NTSTATUS VORNBUS_ReadActiveScenario(PDEVICE_OBJECT pdo, ULONG *scenario) {
    return VORNBUS_ReadScenarioDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("Scenarios\\Scenario"), scenario);
}

NTSTATUS VORNBUS_FormatScenarioPath(UNICODE_STRING *path, ULONG scenario, const WCHAR *name) {
    path->Length = 0;
    // FALSE keeps the result within the caller's fixed buffer, unlike the growable paths used
    // while a scenario is applied.
    return VORNUSB_FormatStringWith(path, FALSE, KM_WTEXT("Scenarios\\Scenario_%u\\%ls"), scenario, name);
}
