// The entry point of the tx47diag.sys image.
#include "tx47diag/tx47diag_descriptor.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return TX47DIAG_DriverEntry(DriverObject, RegistryPath);
}
