// Windows side of km.h: the mingw-w64 DDK headers, plus the names our host
// declarations give driver code that those headers lack. Every fix-up is
// guarded so a header that does provide the name wins.
#pragma once

#if !defined(_WIN64)
#error "kernel images are built for x64 only"
#endif

// mingw's <intrin.h> already defines these two inline; wdm.h would define
// them a second time unless told they exist, and C++ rejects that.
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif

#include <ntddk.h>

// Linkage helpers shared with the host headers.
#ifndef KM_EXTERN_C
#ifdef __cplusplus
#define KM_EXTERN_C extern "C"
#define KM_EXTERN_C_BEGIN extern "C" {
#define KM_EXTERN_C_END }
#else
#define KM_EXTERN_C
#define KM_EXTERN_C_BEGIN
#define KM_EXTERN_C_END
#endif
#endif

// Lets a status be written from its unsigned hex number without a narrowing
// warning, as on the host.
#ifndef KM_NTSTATUS
#define KM_NTSTATUS(v) ((NTSTATUS)(LONG)(ULONG)(v))
#endif

// DISPATCHER_HEADER.Type numbers; the DDK headers use them but do not name
// them.
#ifndef KM_OBJECT_EVENT_NOTIFICATION
#define KM_OBJECT_EVENT_NOTIFICATION 0
#endif
#ifndef KM_OBJECT_EVENT_SYNCHRONIZATION
#define KM_OBJECT_EVENT_SYNCHRONIZATION 1
#endif
#ifndef KM_OBJECT_MUTANT
#define KM_OBJECT_MUTANT 2
#endif
#ifndef KM_OBJECT_SEMAPHORE
#define KM_OBJECT_SEMAPHORE 5
#endif
#ifndef KM_OBJECT_TIMER_NOTIFICATION
#define KM_OBJECT_TIMER_NOTIFICATION 8
#endif
#ifndef KM_OBJECT_TIMER_SYNCHRONIZATION
#define KM_OBJECT_TIMER_SYNCHRONIZATION 9
#endif

// USB device objects are of the unknown type; the WDK names that in a USB
// header mingw does not ship.
#ifndef FILE_DEVICE_USB
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#endif

// mingw's ntoskrnl import library has no entry for the precise clock, so an
// import would not link; the shared-data clock is the same time base at the
// tick's resolution and works on every x64 release.
#ifndef KeQuerySystemTimePrecise
#define KeQuerySystemTimePrecise KeQuerySystemTime
#endif

// Small integer names that the DDK leaves to <minwindef.h>. Redeclaring a
// typedef as the same type is valid, so a later user-mode header is harmless.
#ifndef _MINWINDEF_
typedef unsigned char BYTE, *PBYTE;
typedef unsigned short WORD, *PWORD;
typedef unsigned long DWORD, *PDWORD;
typedef unsigned int UINT, *PUINT;
typedef int *PINT;
#endif

// Pointer spellings the host headers offer and mingw's ntdef.h lacks; the
// same typedefs appear in some user-mode headers, identically.
typedef PVOID *PPVOID;
typedef const void *PCVOID;

// The host's counterparts must agree with the DDK on what they mean.
static_assert(sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1, "minwindef sizes");
static_assert(IO_SERIAL_INCREMENT == 2 && EVENT_INCREMENT == 1 && SEMAPHORE_INCREMENT == 1, "boosts");
static_assert(DISPATCH_LEVEL == 2 && HIGH_LEVEL == 15, "x64 IRQLs");

// The USB client interface. usbdi.h carries the USBD_STATUS state values
// (ERROR, HALTED) and the legacy codes that usb.h leaves out.
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>

// The serial-port interface the serial drivers answer.
#include <ntddser.h>

// Correctly spelt names the host headers offer; mingw has only the
// misspelt or older forms.
#ifndef USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR
#endif
#ifndef IOCTL_INTERNAL_USB_GET_BUSGUIDINFO
#define IOCTL_INTERNAL_USB_GET_BUSGUIDINFO IOCTL_INTERNAL_USB_GET_BUSGUID_INFO
#endif

// I/O manager names the host headers offer that mingw's DDK lacks. The
// routine and the object type are in ntoskrnl's import library; only their
// declarations are missing.
#ifndef MdlMappingNoWrite
#define MdlMappingNoWrite 0x80000000
#endif
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
typedef WCHAR *PZZWSTR;
KM_EXTERN_C_BEGIN
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
extern POBJECT_TYPE NTSYSAPI *IoDriverObjectType;
KM_EXTERN_C_END
// Current DDKs take the mapping priority as a ULONG so that MdlMappingNoExecute
// can be or-ed in; mingw's prototype takes the bare enum.
#undef MmGetSystemAddressForMdlSafe
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                  \
    (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))     \
         ? (Mdl)->MappedSystemVa                                                     \
         : (PVOID)MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, \
                                               (MM_PAGE_PRIORITY)(Priority)))

// RtlQueryRegistryValues type checking (documented since WDK 8), which the
// cross compiler's wdm.h predates.
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#endif
#ifndef RTL_QUERY_REGISTRY_TYPECHECK_SHIFT
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif
#ifndef RTL_QUERY_REGISTRY_TYPECHECK_MASK
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xFFu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)
#endif
