// The entry point of a deliberately broken tx47mdm.sys for the Wine run's own
// check: the real driver, with IRP_MJ_PNP left to the framework's default, as
// a descriptor with an empty DispatchPnp slot would leave it. Its requests
// pass straight down, so the device is never configured: the run's start
// step must fail with it.
#include "tx47mdm/tx47mdm_descriptor.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = TX47MDM_DriverEntry(DriverObject, RegistryPath);
    if (NT_SUCCESS(status)) DriverObject->MajorFunction[IRP_MJ_PNP] = VORNUSB_DispatchDefault;
    return status;
}
