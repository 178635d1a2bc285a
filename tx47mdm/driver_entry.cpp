// The entry point of the tx47mdm.sys image.
#include "tx47mdm/tx47mdm_descriptor.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return TX47MDM_DriverEntry(DriverObject, RegistryPath);
}
