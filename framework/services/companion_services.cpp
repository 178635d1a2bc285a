// The companion library's lookups as the framework uses them. A lookup that
// reports success but delivers no address is treated as failed: calling it
// would jump to zero.
#include "framework/services/companion_services.h"

namespace {

typedef NTSTATUS LOOKUP(PVOID *address);

// The address, or null when the lookup failed in either way.
PVOID Find(LOOKUP *lookup, NTSTATUS *status) {
    PVOID address = NULL;
    NTSTATUS s = lookup(&address);
    if (NT_SUCCESS(s) && address == NULL) s = STATUS_NOT_FOUND;
    if (!NT_SUCCESS(s)) address = NULL;
    if (status) *status = s;
    return address;
}

}  // namespace

NTSTATUS VORNUSB_LoadCompanionServices(VORNUSB_COMPANION_SERVICES *services) {
    if (services == NULL) return STATUS_INVALID_PARAMETER;
    services->PoCallDriver = (VORNUSB_PO_CALL_DRIVER *)Find(VORNWH_FindPoCallDriver, NULL);
    services->PoStartNextPowerIrp = (VORNUSB_PO_START_NEXT_POWER_IRP *)Find(VORNWH_FindPoStartNextPowerIrp, NULL);
    services->PoRequestPowerIrp = (VORNUSB_PO_REQUEST_POWER_IRP *)Find(VORNWH_FindPoRequestPowerIrp, NULL);
    services->PoSetPowerState = (VORNUSB_PO_SET_POWER_STATE *)Find(VORNWH_FindPoSetPowerState, NULL);
    return VORNUSB_QuerySystemVersion(&services->SystemVersion);
}

NTSTATUS VORNUSB_QuerySystemVersion(ULONG *code) {
    if (code == NULL) return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    NTSTATUS status = VORNWH_QuerySystemVersion(&value);
    *code = NT_SUCCESS(status) ? value : 0;
    return status;
}

BOOLEAN VORNUSB_IsSystem98Gold(void) { return NT_SUCCESS(VORNWH_QuerySystem98Gold()) ? TRUE : FALSE; }

NTSTATUS VORNUSB_OpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG keyType, ACCESS_MASK access, HANDLE *key) {
    if (key == NULL) return STATUS_INVALID_PARAMETER;
    *key = NULL;
    NTSTATUS status;
    VORNUSB_IO_OPEN_DEVICE_REGISTRY_KEY *open =
        (VORNUSB_IO_OPEN_DEVICE_REGISTRY_KEY *)Find(VORNWH_FindIoOpenDeviceRegistryKey, &status);
    if (open == NULL) return status;
    return VORNUSB_OpenDeviceRegistryKeyWith(open, pdo, keyType, access, key);
}

NTSTATUS VORNUSB_OpenDeviceRegistryKeyWith(VORNUSB_IO_OPEN_DEVICE_REGISTRY_KEY *routine, PDEVICE_OBJECT pdo,
                                           ULONG keyType, ACCESS_MASK access, HANDLE *key) {
    if (key == NULL) return STATUS_INVALID_PARAMETER;
    *key = NULL;
    if (routine == NULL || pdo == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE opened = NULL;
    NTSTATUS status = routine(pdo, keyType, access, &opened);
    if (NT_SUCCESS(status)) *key = opened;
    return status;
}

BOOLEAN VORNUSB_FindInterfaceRoutines(VORNUSB_INTERFACE_ROUTINES *routines) {
    if (routines == NULL) return FALSE;
    routines->RegisterDeviceInterface =
        (VORNUSB_IO_REGISTER_DEVICE_INTERFACE *)Find(VORNWH_FindIoRegisterDeviceInterface, NULL);
    routines->SetDeviceInterfaceState =
        (VORNUSB_IO_SET_DEVICE_INTERFACE_STATE *)Find(VORNWH_FindIoSetDeviceInterfaceState, NULL);
    return routines->RegisterDeviceInterface != NULL && routines->SetDeviceInterfaceState != NULL;
}

VORNUSB_IO_GET_ATTACHED_DEVICE_REFERENCE *VORNUSB_FindAttachedDeviceReference(void) {
    return (VORNUSB_IO_GET_ATTACHED_DEVICE_REFERENCE *)Find(VORNWH_FindIoGetAttachedDeviceReference, NULL);
}
