// Values of the bus device's PnP driver key read by path: "Sub\Key\Value"
// names value "Value" of subkey "Sub\Key" of the driver key (a path without
// '\' names a value of the driver key itself). PASSIVE_LEVEL.
#pragma once

#include "framework/framework.h"

// A REG_DWORD of at least 4 bytes, or a REG_BINARY of 1 to 4 bytes read
// little-endian; anything else is STATUS_UNSUCCESSFUL, a missing value or
// subkey STATUS_OBJECT_NAME_NOT_FOUND. *value is written only on success.
NTSTATUS VORNBUS_ReadScenarioDword(PDEVICE_OBJECT pdo, ULONG keyType, const WCHAR *path, ULONG *value);

// A REG_BINARY of at least one byte. Without a buffer *size is its size;
// with one the value is copied when it fits (else STATUS_UNSUCCESSFUL).
// A failed read reports a size of 0.
NTSTATUS VORNBUS_ReadScenarioBinary(PDEVICE_OBJECT pdo, ULONG keyType, const WCHAR *path, UCHAR *buffer,
                                    ULONG bufferLength, ULONG *size);

// A REG_SZ that is not empty, as a NUL-terminated copy in non-paged pool
// (QXgz) that the caller frees; *text is null unless this succeeds. Any other
// type is STATUS_UNSUCCESSFUL, an empty value STATUS_INVALID_PARAMETER.
NTSTATUS VORNBUS_ReadScenarioString(PDEVICE_OBJECT pdo, ULONG keyType, const WCHAR *path, WCHAR **text);

// The active scenario number: DWORD "Scenarios\Scenario".
NTSTATUS VORNBUS_ReadActiveScenario(PDEVICE_OBJECT pdo, ULONG *scenario);

// "Scenarios\Scenario_<n>\<name>" into `path`, a fixed string of the
// caller's; a path that does not fit fails.
#define VORNBUS_SCENARIO_PATH_CHARS 96u
NTSTATUS VORNBUS_FormatScenarioPath(UNICODE_STRING *path, ULONG scenario, const WCHAR *name);
