// The entry point of the tx47bus.sys image.
#include "tx47bus/tx47bus_descriptor.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return TX47BUS_DriverEntry(DriverObject, RegistryPath);
}
