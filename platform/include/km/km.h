// The one header kernel-mode code includes. On Windows it is the DDK; on the
// host it is our own declarations over the simulated machine.
#pragma once

#if defined(_WIN32)
#include "windows/km_windows.h"
#else
#include "host/km_ex.h"
#include "host/km_ke.h"
#include "host/km_list.h"
#include "host/km_rtl.h"
#include "host/km_status.h"
#include "host/km_types.h"
#endif

// UTF-16 text on both targets (WCHAR is char16_t here, wchar_t on Windows).
#if defined(_WIN32)
#define KM_WTEXT(s) L##s
#else
#define KM_WTEXT(s) u##s
#endif

// Layouts the drivers measure in bytes.
static_assert(sizeof(void *) == 8, "x64 only");
static_assert(sizeof(WCHAR) == 2, "UTF-16");
static_assert(sizeof(LIST_ENTRY) == 16, "LIST_ENTRY");
static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING");
static_assert(sizeof(KEVENT) == 24, "KEVENT");
static_assert(sizeof(KMUTEX) == 56, "KMUTEX");
static_assert(sizeof(KTIMER) == 64, "KTIMER");
static_assert(sizeof(KDPC) == 64, "KDPC");
static_assert(sizeof(WORK_QUEUE_ITEM) == 32, "WORK_QUEUE_ITEM");
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
