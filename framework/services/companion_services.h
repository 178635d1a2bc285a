// What the framework takes from the companion library's system helpers: the
// system version code, and the addresses of kernel routines that an older
// system may lack. The library binds by import; each lookup either delivers an
// address or fails, and what a failure means differs per routine (below).
#pragma once

#include "km/km.h"

// System version codes: 1 the oldest family, 2-3 the 98 family, 4-12 the NT
// family. Version-dependent behaviour keys on these, never on a Windows
// version call of the driver's own.
#define VORNUSB_SYSTEM_VERSION_OLDEST 1u
#define VORNUSB_SYSTEM_VERSION_NT_FIRST 4u
#define VORNUSB_SYSTEM_VERSION_NT_LAST 12u

inline BOOLEAN VORNUSB_IsNtFamily(ULONG code) {
    return code >= VORNUSB_SYSTEM_VERSION_NT_FIRST && code <= VORNUSB_SYSTEM_VERSION_NT_LAST;
}

// The routines the lookups deliver, with the kernel's signatures.
typedef NTSTATUS NTAPI VORNUSB_PO_CALL_DRIVER(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID NTAPI VORNUSB_PO_START_NEXT_POWER_IRP(PIRP Irp);
typedef NTSTATUS NTAPI VORNUSB_PO_REQUEST_POWER_IRP(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                                    POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                                    PVOID Context, PIRP *Irp);
typedef POWER_STATE NTAPI VORNUSB_PO_SET_POWER_STATE(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                                     POWER_STATE State);
typedef NTSTATUS NTAPI VORNUSB_IO_OPEN_DEVICE_REGISTRY_KEY(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                           ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
typedef NTSTATUS NTAPI VORNUSB_IO_REGISTER_DEVICE_INTERFACE(PDEVICE_OBJECT PhysicalDeviceObject,
                                                            CONST GUID *InterfaceClassGuid,
                                                            PUNICODE_STRING ReferenceString,
                                                            PUNICODE_STRING SymbolicLinkName);
typedef NTSTATUS NTAPI VORNUSB_IO_SET_DEVICE_INTERFACE_STATE(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
typedef PDEVICE_OBJECT NTAPI VORNUSB_IO_GET_ATTACHED_DEVICE_REFERENCE(PDEVICE_OBJECT DeviceObject);

// What a driver context keeps of the companion library, in the order the
// context holds it, so the context can embed this record whole. Filled once
// per context by VORNUSB_LoadCompanionServices.
//  - PoCallDriver is called without a test: the power path needs it.
//  - PoStartNextPowerIrp and PoSetPowerState: a null routine is not called.
//  - PoRequestPowerIrp null: the power path answers STATUS_NOT_IMPLEMENTED.
typedef struct _VORNUSB_COMPANION_SERVICES {
    VORNUSB_PO_CALL_DRIVER *PoCallDriver;
    VORNUSB_PO_START_NEXT_POWER_IRP *PoStartNextPowerIrp;
    VORNUSB_PO_REQUEST_POWER_IRP *PoRequestPowerIrp;
    VORNUSB_PO_SET_POWER_STATE *PoSetPowerState;
    ULONG SystemVersion;
} VORNUSB_COMPANION_SERVICES;

// Asks for the four power routines (a failed lookup leaves its routine null;
// the results are not otherwise checked), then for the system version code.
// Returns the version query's status; on failure SystemVersion is 0.
NTSTATUS VORNUSB_LoadCompanionServices(VORNUSB_COMPANION_SERVICES *services);

// The system version code alone (driver load). On failure *code is 0.
NTSTATUS VORNUSB_QuerySystemVersion(ULONG *code);

// TRUE when the first release of the 98 family runs.
BOOLEAN VORNUSB_IsSystem98Gold(void);

// Opens a device's registry key (PLUGPLAY_REGKEY_DEVICE or
// PLUGPLAY_REGKEY_DRIVER) through the IoOpenDeviceRegistryKey the library
// finds. A failed lookup is the open's failure, so every registry read and
// write of the framework fails with it. *key is null unless this succeeds.
NTSTATUS VORNUSB_OpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG keyType, ACCESS_MASK access, HANDLE *key);

// The same open through a routine the caller already holds.
NTSTATUS VORNUSB_OpenDeviceRegistryKeyWith(VORNUSB_IO_OPEN_DEVICE_REGISTRY_KEY *routine, PDEVICE_OBJECT pdo,
                                           ULONG keyType, ACCESS_MASK access, HANDLE *key);

// The device-interface routines. Registration needs both; disabling needs
// SetDeviceInterfaceState. When a routine is missing the work it serves is
// skipped and counts as done.
typedef struct _VORNUSB_INTERFACE_ROUTINES {
    VORNUSB_IO_REGISTER_DEVICE_INTERFACE *RegisterDeviceInterface;
    VORNUSB_IO_SET_DEVICE_INTERFACE_STATE *SetDeviceInterfaceState;
} VORNUSB_INTERFACE_ROUTINES;

// Fills both (null where the lookup failed); TRUE when both were found.
BOOLEAN VORNUSB_FindInterfaceRoutines(VORNUSB_INTERFACE_ROUTINES *routines);

// IoGetAttachedDeviceReference, or null: the bus driver then walks the
// attached devices itself.
VORNUSB_IO_GET_ATTACHED_DEVICE_REFERENCE *VORNUSB_FindAttachedDeviceReference(void);
