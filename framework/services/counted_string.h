// Counted wide strings (UNICODE_STRING) in pool, and bounded copies into a
// caller's buffer: what the naming and request code share.
#pragma once

#include "km/km.h"

// Frees the buffer when there is one and zeroes the string.
void VORNUSB_FreeString(UNICODE_STRING *string);

// A pool copy (QXgp) of a zero-terminated wide string, terminated, with a
// maximum length of length + 2 bytes. A null source gives an empty string with
// a buffer of its own. A source longer than 0xFFFC bytes is
// STATUS_INVALID_PARAMETER. On failure the string is zeroed.
NTSTATUS VORNUSB_DuplicateString(UNICODE_STRING *out, const WCHAR *source);

// A new pool string (QXgz) of a, b and c joined, terminated; its maximum
// length is the three lengths plus 2 bytes. Any null part, or a result longer
// than 0xFFFC bytes, is STATUS_INVALID_PARAMETER. On failure the string is
// zeroed.
NTSTATUS VORNUSB_ConcatStrings(UNICODE_STRING *out, const WCHAR *a, const WCHAR *b, const WCHAR *c);

// Copies min(bufferLength - offset, count) bytes of source, or as many zero
// bytes when source is null, to buffer + offset and returns that count. An
// offset at or past the end copies nothing and returns 0; without a buffer
// nothing is written and the count is returned.
ULONG VORNUSB_CopyBounded(void *buffer, ULONG bufferLength, ULONG offset, const void *source, ULONG count);
