// The framework's printf-style formatter: wide output, no floating point,
// counted-string directives, a nested-format directive and a sink interface,
// so one engine appends to a counted string or feeds any other consumer.
#pragma once

#include "km/km.h"

// One argument of a format: every value occupies one 8-byte slot. The list is
// an explicit array rather than a va_list, so a call behaves the same on every
// target and a directive that finds no slot left fails instead of reading
// whatever follows.
//
// Integers are stored converted to 64 bits (the signed ones sign-extended);
// the numeric directives read the low 32 bits. Pointers are stored by value.
struct VORNUSB_FORMAT_ARG {
    ULONG64 Slot;

    constexpr VORNUSB_FORMAT_ARG() : Slot(0) {}
    // Integers, characters, enumerations.
    template <class T>
    constexpr VORNUSB_FORMAT_ARG(T value) : Slot((ULONG64)value) {}
    // Strings, argument lists and any other pointer (arrays decay to here).
    template <class T>
    VORNUSB_FORMAT_ARG(T *pointer) : Slot((ULONG64)(ULONG_PTR)pointer) {}
    constexpr VORNUSB_FORMAT_ARG(decltype(nullptr)) : Slot(0) {}
    // The formatter has no floating point.
    VORNUSB_FORMAT_ARG(double) = delete;
    VORNUSB_FORMAT_ARG(float) = delete;
};
static_assert(sizeof(VORNUSB_FORMAT_ARG) == 8, "one argument is one 8-byte slot");

// An argument list: `Count` slots at `Slots`. The "%:" directive takes a
// pointer to one of these for its nested format.
typedef struct _VORNUSB_FORMAT_ARGS {
    const VORNUSB_FORMAT_ARG *Slots;
    ULONG Count;
} VORNUSB_FORMAT_ARGS;

// Builds a VORNUSB_FORMAT_ARGS over a local slot array:
//   const VORNUSB_FORMAT_ARG slots[] = {name, index};
//   const VORNUSB_FORMAT_ARGS args = VORNUSB_FORMAT_ARGS_OF(slots);
#define VORNUSB_FORMAT_ARGS_OF(slots) {(slots), (ULONG)(sizeof(slots) / sizeof((slots)[0]))}

// A sink takes up to `count` characters and returns how many it took, or -1
// on failure.
typedef LONG VORNUSB_FORMAT_SINK(void *context, const WCHAR *text, ULONG count);

// The context of the counted-string sink. A string that may grow owns its
// buffer: null, or non-paged pool that the sink may free when it grows.
typedef struct _VORNUSB_STRING_SINK {
    UNICODE_STRING *Target;
    NTSTATUS Status;  // set when growing failed
    BOOLEAN MayGrow;
} VORNUSB_STRING_SINK;

// A growable string stops at this many characters (one more would not fit a
// USHORT byte count with its terminator).
#define VORNUSB_FORMAT_MAX_CHARS 32766u

// Formats into the sink; returns the characters emitted, or -1. A null
// argument list counts as an empty one.
LONG VORNUSB_FormatToSink(VORNUSB_FORMAT_SINK *sink, void *context, const WCHAR *format,
                          const VORNUSB_FORMAT_ARGS *args);

// The counted-string sink: appends what fits, keeping one character for the
// terminator; a string that may grow is reallocated first.
LONG VORNUSB_AppendToStringSink(VORNUSB_STRING_SINK *sink, const WCHAR *text, ULONG count);

// Appends the formatted text at the string's current end and terminates it.
// STATUS_SUCCESS only when every character offered was taken. Text cut to fit
// a fixed string gives STATUS_BUFFER_OVERFLOW (the string holds the terminated
// part that fitted); a growable string cut at its limit gives
// STATUS_BUFFER_TOO_SMALL; a failed growth STATUS_INSUFFICIENT_RESOURCES;
// plain text or padding that does not fit, a malformed format or a missing
// argument STATUS_UNSUCCESSFUL.
NTSTATUS VORNUSB_FormatString(UNICODE_STRING *target, BOOLEAN mayGrow, const WCHAR *format,
                              const VORNUSB_FORMAT_ARGS *args);

// Writes the digits of value backwards before end and returns the first; the
// value 0 gives no digits, nor does a base outside 2 to 16.
WCHAR *VORNUSB_FormatDigits(WCHAR *end, ULONG value, ULONG base);

// Sends count copies of ch; 0 for a count of 0 or less, -1 when the sink takes
// fewer than offered, else the count.
LONG VORNUSB_FormatFill(VORNUSB_FORMAT_SINK *sink, void *context, LONG count, WCHAR ch);

// One-line form for call sites:
//   VORNUSB_FormatStringWith(&name, TRUE, KM_WTEXT("%ls_%03u"), stem, index);
template <class... T>
inline NTSTATUS VORNUSB_FormatStringWith(UNICODE_STRING *target, BOOLEAN mayGrow, const WCHAR *format,
                                         T... values) {
    // One spare slot keeps the array non-empty without arguments.
    const VORNUSB_FORMAT_ARG slots[sizeof...(T) + 1] = {VORNUSB_FORMAT_ARG(values)..., VORNUSB_FORMAT_ARG()};
    const VORNUSB_FORMAT_ARGS args = {slots, (ULONG)sizeof...(T)};
    return VORNUSB_FormatString(target, mayGrow, format, &args);
}
