// Windows side of um.h: the SDK headers of the cross compiler, plus the few
// fix-ups the host declarations also give. Every fix-up is guarded so a
// header that provides the name wins.
#pragma once

#if !defined(_WIN64)
#error "the uninstaller is built for x64 only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#include <objbase.h>
#include <netcfgx.h>
#include <strsafe.h>

#ifndef INVALID_FILE_ATTRIBUTES
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#endif
#ifndef PROCESSOR_ARCHITECTURE_AMD64
#define PROCESSOR_ARCHITECTURE_AMD64 9
#endif
