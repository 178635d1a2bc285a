// A system setting read as a 32-bit number, whatever form the system keeps
// it in: the fixes compare against it before they change anything.
#include "bus/fixes/system_fixes.h"

namespace {

NTSTATUS ToDword(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    UNREFERENCED_PARAMETER(name);
    UNREFERENCED_PARAMETER(entryContext);
    ULONG *value = (ULONG *)context;
    const UCHAR *bytes = (const UCHAR *)data;
    if (type == REG_DWORD) {
        if (length < 4 || bytes == NULL) return STATUS_UNSUCCESSFUL;
        *value = bytes[0] | (ULONG)bytes[1] << 8 | (ULONG)bytes[2] << 16 | (ULONG)bytes[3] << 24;
        return STATUS_SUCCESS;
    }
    if (type == REG_BINARY) {
        if (length == 0 || bytes == NULL) return STATUS_UNSUCCESSFUL;
        const ULONG count = length < 4 ? length : 4;
        ULONG number = 0;
        for (ULONG k = 0; k < count; ++k) number |= (ULONG)bytes[k] << (8 * k);
        *value = number;
        return STATUS_SUCCESS;
    }
    if (type == REG_SZ) {
        // Whole characters only, and no more than a counted string can hold;
        // the conversion stops at the terminator or any other non-digit.
        ULONG usable = length & ~1u;
        if (usable > 0xFFFEu) usable = 0xFFFEu;
        if (usable == 0 || data == NULL) return STATUS_UNSUCCESSFUL;
        UNICODE_STRING text;
        text.Buffer = (PWSTR)data;
        text.Length = (USHORT)usable;
        text.MaximumLength = (USHORT)usable;
        return RtlUnicodeStringToInteger(&text, 10, value);
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS VORNBUS_QueryAbsoluteDword(PDEVICE_OBJECT bus, const WCHAR *keyPath, const WCHAR *valueName, ULONG *value) {
    UNREFERENCED_PARAMETER(bus);
    ULONG number = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    table[0].QueryRoutine = ToDword;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = (PWSTR)valueName;
    table[0].DefaultType = REG_NONE;
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, keyPath, table, &number, NULL);
    if (NT_SUCCESS(status)) *value = number;
    return status;
}
