// Counted-string helpers. Lengths are measured here with a bound rather than
// taken from RtlInitUnicodeString, which caps what it reports, so a string
// too long for a UNICODE_STRING is refused instead of silently cut.
#include "framework/services/counted_string.h"

#include "framework/services/pool_tags.h"

namespace {

// The longest text a UNICODE_STRING holds with room for its terminator.
constexpr ULONG kMaxStringBytes = 0xFFFC;

// The length in bytes of a zero-terminated string, or FALSE when it is longer
// than kMaxStringBytes (nothing past that bound is read).
BOOLEAN MeasureBounded(const WCHAR *text, ULONG *bytes) {
    ULONG chars = 0;
    if (text != NULL) {
        while (text[chars] != UNICODE_NULL) {
            if (++chars > kMaxStringBytes / sizeof(WCHAR)) return FALSE;
        }
    }
    *bytes = chars * (ULONG)sizeof(WCHAR);
    return TRUE;
}

void Zero(UNICODE_STRING *string) {
    string->Length = 0;
    string->MaximumLength = 0;
    string->Buffer = NULL;
}

void Append(UNICODE_STRING *string, const WCHAR *text, ULONG bytes) {
    if (bytes == 0) return;
    RtlCopyMemory((UCHAR *)string->Buffer + string->Length, text, bytes);
    string->Length = (USHORT)(string->Length + bytes);
}

}  // namespace

void VORNUSB_FreeString(UNICODE_STRING *string) {
    if (string == NULL) return;
    if (string->Buffer != NULL) ExFreePool(string->Buffer);
    Zero(string);
}

NTSTATUS VORNUSB_DuplicateString(UNICODE_STRING *out, const WCHAR *source) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    Zero(out);
    ULONG bytes;
    if (!MeasureBounded(source, &bytes)) return STATUS_INVALID_PARAMETER;
    const ULONG size = bytes + (ULONG)sizeof(WCHAR);
    WCHAR *buffer = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_STRINGS);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (bytes != 0) RtlCopyMemory(buffer, source, bytes);
    buffer[bytes / sizeof(WCHAR)] = UNICODE_NULL;
    out->Buffer = buffer;
    out->Length = (USHORT)bytes;
    out->MaximumLength = (USHORT)size;
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_ConcatStrings(UNICODE_STRING *out, const WCHAR *a, const WCHAR *b, const WCHAR *c) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    Zero(out);
    if (a == NULL || b == NULL || c == NULL) return STATUS_INVALID_PARAMETER;
    ULONG aBytes, bBytes, cBytes;
    if (!MeasureBounded(a, &aBytes) || !MeasureBounded(b, &bBytes) || !MeasureBounded(c, &cBytes))
        return STATUS_INVALID_PARAMETER;
    // Each part is at most kMaxStringBytes, so the sum cannot wrap.
    const ULONG total = aBytes + bBytes + cBytes;
    if (total > kMaxStringBytes) return STATUS_INVALID_PARAMETER;
    const ULONG size = total + (ULONG)sizeof(WCHAR);
    WCHAR *buffer = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    out->Buffer = buffer;
    out->MaximumLength = (USHORT)size;
    Append(out, a, aBytes);
    Append(out, b, bBytes);
    Append(out, c, cBytes);
    return STATUS_SUCCESS;
}

ULONG VORNUSB_CopyBounded(void *buffer, ULONG bufferLength, ULONG offset, const void *source, ULONG count) {
    if (offset >= bufferLength) return 0;
    const ULONG room = bufferLength - offset;
    const ULONG n = count < room ? count : room;
    if (n == 0 || buffer == NULL) return n;
    UCHAR *target = (UCHAR *)buffer + offset;
    if (source != NULL) {
        RtlCopyMemory(target, source, n);
    } else {
        RtlZeroMemory(target, n);
    }
    return n;
}
