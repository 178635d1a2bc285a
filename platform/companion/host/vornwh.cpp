// The system helpers, as both companion libraries export them.
#include "companion.h"

using sim::Companion;
using sim::CurrentMachine;

namespace {
Companion &Library() { return CurrentMachine().Get<Companion>(); }
}  // namespace

extern "C" {

NTSTATUS VORNWH_QuerySystemVersion(ULONG *code) {
    Companion &c = Library();
    if (c.settings.failVersionQuery) return STATUS_UNSUCCESSFUL;
    *code = c.settings.versionCode;
    return STATUS_SUCCESS;
}

NTSTATUS VORNWH_QuerySystem98Gold(void) { return Library().settings.system98Gold ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

NTSTATUS VORNWH_FindIoOpenDeviceRegistryKey(PVOID *address) {
    return Library().Lookup("IoOpenDeviceRegistryKey", reinterpret_cast<PVOID>(&IoOpenDeviceRegistryKey), address);
}
NTSTATUS VORNWH_FindIoGetAttachedDeviceReference(PVOID *address) {
    return Library().Lookup("IoGetAttachedDeviceReference", reinterpret_cast<PVOID>(&IoGetAttachedDeviceReference),
                            address);
}
NTSTATUS VORNWH_FindIoRegisterDeviceInterface(PVOID *address) {
    return Library().Lookup("IoRegisterDeviceInterface", reinterpret_cast<PVOID>(&IoRegisterDeviceInterface), address);
}
NTSTATUS VORNWH_FindIoSetDeviceInterfaceState(PVOID *address) {
    return Library().Lookup("IoSetDeviceInterfaceState", reinterpret_cast<PVOID>(&IoSetDeviceInterfaceState), address);
}
NTSTATUS VORNWH_FindPoCallDriver(PVOID *address) {
    return Library().Lookup("PoCallDriver", reinterpret_cast<PVOID>(&PoCallDriver), address);
}
NTSTATUS VORNWH_FindPoRequestPowerIrp(PVOID *address) {
    return Library().Lookup("PoRequestPowerIrp", reinterpret_cast<PVOID>(&PoRequestPowerIrp), address);
}
NTSTATUS VORNWH_FindPoSetPowerState(PVOID *address) {
    return Library().Lookup("PoSetPowerState", reinterpret_cast<PVOID>(&PoSetPowerState), address);
}
NTSTATUS VORNWH_FindPoStartNextPowerIrp(PVOID *address) {
    return Library().Lookup("PoStartNextPowerIrp", reinterpret_cast<PVOID>(&PoStartNextPowerIrp), address);
}

}  // extern "C"
