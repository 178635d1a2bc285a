// Windows stand-in of the system helpers that both companion export drivers
// carry: the version code from the running kernel, and lookups of optional
// kernel routines by name (the device-node ones in device_node_lookups.cpp).
#include "platform/companion/windows/routine_lookup.h"

namespace {

// Maps the running NT release onto the system version code of the NT family
// (4 to 12); every later release reads as 12.
ULONG CodeFromVersion(ULONG major, ULONG minor) {
    if (major < 5) return 4;
    if (major == 5) return minor == 0 ? 5 : (minor == 1 ? 6 : 7);
    if (major == 6) return minor == 0 ? 8 : (minor == 1 ? 9 : (minor == 2 ? 10 : 11));
    return 12;
}

}  // namespace

NTSTATUS CompanionFindRoutine(PCWSTR name, PVOID *address) {
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, name);
    *address = MmGetSystemRoutineAddress(&routine);
    return *address ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

VORN_EXPORT NTSTATUS VORNWH_QuerySystemVersion(ULONG *code) {
    RTL_OSVERSIONINFOW info;
    RtlZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    NTSTATUS status = RtlGetVersion(&info);
    if (!NT_SUCCESS(status)) return status;
    *code = CodeFromVersion(info.dwMajorVersion, info.dwMinorVersion);
    return STATUS_SUCCESS;
}

// The first release of the 98 family never runs this image (x64 only).
VORN_EXPORT NTSTATUS VORNWH_QuerySystem98Gold(void) { return STATUS_NOT_SUPPORTED; }

VORN_EXPORT NTSTATUS VORNWH_FindIoGetAttachedDeviceReference(PVOID *address) {
    return CompanionFindRoutine(KM_WTEXT("IoGetAttachedDeviceReference"), address);
}
VORN_EXPORT NTSTATUS VORNWH_FindIoSetDeviceInterfaceState(PVOID *address) {
    return CompanionFindRoutine(KM_WTEXT("IoSetDeviceInterfaceState"), address);
}
VORN_EXPORT NTSTATUS VORNWH_FindPoCallDriver(PVOID *address) { return CompanionFindRoutine(KM_WTEXT("PoCallDriver"), address); }
VORN_EXPORT NTSTATUS VORNWH_FindPoRequestPowerIrp(PVOID *address) {
    return CompanionFindRoutine(KM_WTEXT("PoRequestPowerIrp"), address);
}
VORN_EXPORT NTSTATUS VORNWH_FindPoSetPowerState(PVOID *address) { return CompanionFindRoutine(KM_WTEXT("PoSetPowerState"), address); }
VORN_EXPORT NTSTATUS VORNWH_FindPoStartNextPowerIrp(PVOID *address) {
    return CompanionFindRoutine(KM_WTEXT("PoStartNextPowerIrp"), address);
}

// An export driver is loaded for its importers; its entry point only has to succeed.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) { return STATUS_SUCCESS; }
