// Host run-time library: counted strings, memory comparison, and the
// list-corruption stop used by the LIST_ENTRY inline routines.
//
// IRQL: routines documented for PASSIVE_LEVEL only, or for up to
// DISPATCH_LEVEL, check that bound. RtlCompareMemory, RtlCopyUnicodeString and
// the RtlAppend* routines are documented for any IRQL as long as the buffers
// are resident; the host cannot tell paged from nonpaged memory, so they are
// not checked.
#include <cstdio>
#include <cstring>

#include "km/km.h"
#include "sim/machine.h"

namespace {

constexpr size_t kWcharBytes = sizeof(WCHAR);

// Largest counted lengths RtlInit* produce for an over-long source: the
// counts are USHORTs and MaximumLength has to include the terminator.
constexpr USHORT kMaxUnicodeLength = 0xFFFC;
constexpr USHORT kMaxUnicodeMaximum = 0xFFFE;
constexpr USHORT kMaxAnsiLength = 0xFFFE;
constexpr USHORT kMaxAnsiMaximum = 0xFFFF;

WCHAR Upcase(WCHAR c) {
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - (u'a' - u'A'));
    // Latin-1 lower case letters map 0x20 down, except the division sign;
    // y with diaeresis has its capital outside Latin-1.
    if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return static_cast<WCHAR>(c - 0x20);
    if (c == 0x00FF) return 0x0178;
    return c;
}

size_t Chars(PCUNICODE_STRING s) { return s->Length / kWcharBytes; }

// Writes a terminator after Length when the buffer has room for one. Done
// bytewise so an odd Length (a caller's mistake) is not a misaligned store.
void TerminateIfRoom(PUNICODE_STRING s) {
    if (static_cast<size_t>(s->Length) + kWcharBytes <= s->MaximumLength) {
        std::memset(reinterpret_cast<char *>(s->Buffer) + s->Length, 0, kWcharBytes);
    }
}

bool IsWhiteSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Value of c as a digit of `base`, or -1.
int DigitValue(WCHAR c, ULONG base) {
    int v;
    if (c >= u'0' && c <= u'9') {
        v = c - u'0';
    } else if (c >= u'a' && c <= u'z') {
        v = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'Z') {
        v = c - u'A' + 10;
    } else {
        return -1;
    }
    return v < static_cast<int>(base) ? v : -1;
}

bool ValidBase(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

}  // namespace

extern "C" {

SIZE_T RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length) {
    const auto *a = static_cast<const UCHAR *>(Source1);
    const auto *b = static_cast<const UCHAR *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    sim::CheckIrql(DISPATCH_LEVEL, "RtlInitUnicodeString");
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    // Stop counting once the length cannot be represented: the result is
    // capped anyway, and the rest of a huge string need not be read.
    const size_t limit = kMaxUnicodeMaximum / kWcharBytes;
    size_t chars = 0;
    while (chars < limit && SourceString[chars] != 0) ++chars;
    if (chars * kWcharBytes > kMaxUnicodeLength) {
        DestinationString->Length = kMaxUnicodeLength;
        DestinationString->MaximumLength = kMaxUnicodeMaximum;
        return;
    }
    DestinationString->Length = static_cast<USHORT>(chars * kWcharBytes);
    DestinationString->MaximumLength = static_cast<USHORT>(chars * kWcharBytes + kWcharBytes);
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    sim::CheckIrql(DISPATCH_LEVEL, "RtlInitAnsiString");
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    const size_t limit = kMaxAnsiMaximum;
    size_t len = 0;
    while (len < limit && SourceString[len] != 0) ++len;
    if (len > kMaxAnsiLength) {
        DestinationString->Length = kMaxAnsiLength;
        DestinationString->MaximumLength = kMaxAnsiMaximum;
        return;
    }
    DestinationString->Length = static_cast<USHORT>(len);
    DestinationString->MaximumLength = static_cast<USHORT>(len + 1);
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                       : DestinationString->MaximumLength;
    // memmove: a driver may copy a string onto an overlapping part of itself.
    if (n != 0) std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    const size_t add = Source->Length;
    if (add == 0) return STATUS_SUCCESS;
    const size_t total = static_cast<size_t>(Destination->Length) + add;
    if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char *>(Destination->Buffer) + Destination->Length, Source->Buffer, add);
    Destination->Length = static_cast<USHORT>(total);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) return STATUS_SUCCESS;
    size_t chars = 0;
    while (Source[chars] != 0) ++chars;
    const size_t add = chars * kWcharBytes;
    const size_t total = static_cast<size_t>(Destination->Length) + add;
    // The source's terminator need not fit; it is written only if it does.
    if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (add != 0) {
        std::memmove(reinterpret_cast<char *>(Destination->Buffer) + Destination->Length, Source, add);
    }
    Destination->Length = static_cast<USHORT>(total);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlCompareUnicodeString");
    const size_t n1 = Chars(String1);
    const size_t n2 = Chars(String2);
    const size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        // WCHAR is unsigned; widen before subtracting so U+8000 and above
        // compare greater.
        if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlEqualUnicodeString");
    if (String1->Length != String2->Length) return FALSE;
    const size_t n = Chars(String1);
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (a == b) continue;
        if (!CaseInSensitive || Upcase(a) != Upcase(b)) return FALSE;
    }
    return TRUE;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlPrefixUnicodeString");
    if (String1->Length > String2->Length) return FALSE;
    const size_t n = Chars(String1);
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (a == b) continue;
        if (!CaseInSensitive || Upcase(a) != Upcase(b)) return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlUnicodeStringToInteger");
    if (Base != 0 && !ValidBase(Base)) return STATUS_INVALID_PARAMETER;
    const size_t n = Chars(String);
    if (n == 0) return STATUS_INVALID_PARAMETER;
    const PCWSTR s = String->Buffer;

    size_t i = 0;
    while (i < n && IsWhiteSpace(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && s[i] == u'0') {
            switch (s[i + 1]) {
                case u'x': Base = 16; i += 2; break;
                case u'o': Base = 8; i += 2; break;
                case u'b': Base = 2; i += 2; break;
                default: break;
            }
        }
    }
    // Overflow is not reported; the value wraps as 32-bit arithmetic does.
    ULONG v = 0;
    for (; i < n; ++i) {
        int d = DigitValue(s[i], Base);
        if (d < 0) break;
        v = v * Base + static_cast<ULONG>(d);
    }
    *Value = negative ? 0u - v : v;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlIntegerToUnicodeString");
    if (Base == 0) Base = 10;
    if (!ValidBase(Base)) return STATUS_INVALID_PARAMETER;

    // Digits are produced least significant first, then reversed.
    WCHAR digits[32];
    size_t count = 0;
    do {
        ULONG d = Value % Base;
        digits[count++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + (d - 10));
        Value /= Base;
    } while (Value != 0);

    const size_t bytes = count * kWcharBytes;
    if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < count; ++i) String->Buffer[i] = digits[count - 1 - i];
    String->Length = static_cast<USHORT>(bytes);
    TerminateIfRoom(String);
    return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlUpcaseUnicodeChar");
    return Upcase(SourceCharacter);
}

// A broken link is fatal on Windows (a fast-fail, bug check 0x139); the
// simulated machine stops the same way so the test sees where it happened.
void KmHostListCorrupt(const LIST_ENTRY *entry) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "list entry %p is corrupt: a neighbour does not link back to it (Flink %p, Blink %p)",
                  static_cast<const void *>(entry), static_cast<const void *>(entry->Flink),
                  static_cast<const void *>(entry->Blink));
    sim::Crash("list.corrupt", message, 0x139);
}

}  // extern "C"
