// What the companion stand-in's lookup files share: the export marker and
// the lookup of a kernel routine by name.
#pragma once

#include "km/km.h"

#define VORN_EXPORT extern "C" __declspec(dllexport)

// The routine's address from the running kernel; STATUS_NOT_FOUND, with a
// null address, when the kernel has none of that name.
NTSTATUS CompanionFindRoutine(PCWSTR name, PVOID *address);
