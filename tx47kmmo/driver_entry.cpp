// The entry point of the tx47kmmo.sys image.
#include "tx47kmmo/tx47kmmo_descriptor.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return TX47KMMO_DriverEntry(DriverObject, RegistryPath);
}
