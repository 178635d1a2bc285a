// Windows stand-in of the lookups of the routines that work on a device's
// node (its registry keys, its interfaces): the kernel's own.
#include "platform/companion/windows/routine_lookup.h"

VORN_EXPORT NTSTATUS VORNWH_FindIoOpenDeviceRegistryKey(PVOID *address) {
    return CompanionFindRoutine(KM_WTEXT("IoOpenDeviceRegistryKey"), address);
}
VORN_EXPORT NTSTATUS VORNWH_FindIoRegisterDeviceInterface(PVOID *address) {
    return CompanionFindRoutine(KM_WTEXT("IoRegisterDeviceInterface"), address);
}
