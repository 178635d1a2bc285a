// Identifier templates: the keyword table a function's templates are
// expanded with, the built-in templates, and the expander. A template is
// text with keywords ($VID or ${VID}) and entry ends ("$,", a NUL character);
// templates from the registry go through the same expander, never through a
// format string.
#pragma once

#include "framework/framework.h"

#include "bus/grouping/function_list.h"

typedef struct _VORNBUS_ID_KEYWORD {
    UNICODE_STRING Name;
    UNICODE_STRING Value;
} VORNBUS_ID_KEYWORD;

// VID, PID, REV, OS, IFC, CLASS, SUBCLASS, PROT, then LINK and MODE.
#define VORNBUS_KEYWORD_COUNT 10u
#define VORNBUS_KEYWORDS_PLAIN 8u

typedef struct _VORNBUS_KEYWORD_TABLE {
    VORNBUS_ID_KEYWORD *Entries;
    ULONG ActiveCount;
} VORNBUS_KEYWORD_TABLE;

// The built-in templates: device identifier, hardware identifiers and
// compatible identifiers, plain and for MCPC link/mode functions.
extern const WCHAR VORNBUS_PlainDeviceIdTemplate[];
extern const WCHAR VORNBUS_PlainHardwareIdTemplate[];
extern const WCHAR VORNBUS_PlainCompatibleIdTemplate[];
extern const WCHAR VORNBUS_McpcDeviceIdTemplate[];
extern const WCHAR VORNBUS_McpcHardwareIdTemplate[];
extern const WCHAR VORNBUS_McpcCompatibleIdTemplate[];

// Appends the expansion of `templateText` to `target` through `sink` (a
// string sink on `target`). A malformed template, a keyword that is not
// among the table's active ones, or a sink that takes less than it is given
// is STATUS_UNSUCCESSFUL (or the sink's own failure). The target is
// NUL-terminated after its Length either way.
NTSTATUS VORNBUS_ExpandTemplate(UNICODE_STRING *target, const VORNBUS_KEYWORD_TABLE *keywords,
                                const WCHAR *templateText, VORNUSB_STRING_SINK *sink);

// The three identifiers of a top-level function from its templates. A
// function with a missing template is disabled. Every identifier counts its
// NUL characters in Length: one entry and two NULs for the device
// identifier, each entry with its NUL and one more for the lists.
NTSTATUS VORNBUS_BuildFunctionIds(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *function);
