// The product's companion kernel libraries, bound by import: tx47cm (serial
// port services and the system helpers) for the serial drivers, tx47wh (the
// system helpers alone) for the bus driver.
#pragma once

struct _DEVICE_OBJECT;

KM_EXTERN_C_BEGIN

// System helpers (exported by both libraries).
NTSTATUS VORNWH_QuerySystemVersion(ULONG *code);
NTSTATUS VORNWH_QuerySystem98Gold(void);
// Each lookup stores the address of the kernel routine of that name, or
// leaves *address NULL and fails.
NTSTATUS VORNWH_FindIoOpenDeviceRegistryKey(PVOID *address);
NTSTATUS VORNWH_FindIoGetAttachedDeviceReference(PVOID *address);
NTSTATUS VORNWH_FindIoRegisterDeviceInterface(PVOID *address);
NTSTATUS VORNWH_FindIoSetDeviceInterfaceState(PVOID *address);
NTSTATUS VORNWH_FindPoCallDriver(PVOID *address);
NTSTATUS VORNWH_FindPoRequestPowerIrp(PVOID *address);
NTSTATUS VORNWH_FindPoSetPowerState(PVOID *address);
NTSTATUS VORNWH_FindPoStartNextPowerIrp(PVOID *address);

// Serial port services (tx47cm only). The handle is NULL when the port was
// not registered.
PVOID VORNCM_AddSerialDevice(struct _DEVICE_OBJECT *fdo, struct _DEVICE_OBJECT *pdo);
NTSTATUS VORNCM_ReestablishSerialConnection(PVOID handle);
NTSTATUS VORNCM_RemoveSerialDevice(PVOID handle);

KM_EXTERN_C_END
