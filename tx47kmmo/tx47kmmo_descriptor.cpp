// tx47kmmo: the framework, the serial layer and the diagnostic-port
// personality, configured by one constant descriptor with tx47kmmo's identity.
#include "tx47kmmo/tx47kmmo_descriptor.h"

#include "diag/driver/driver_descriptor.h"
#include "tx47kmmo/tx47kmmo_identity.h"

NTSTATUS TX47KMMO_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return VORNUSB_AddDevice(&TX47KMMO_DriverDescriptor, driver, pdo);
}

NTSTATUS TX47KMMO_DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return VORNUSB_DriverEntry(&TX47KMMO_DriverDescriptor, driver, registryPath);
}

constexpr VORNUSB_DRIVER_DESCRIPTOR TX47KMMO_DriverDescriptor = VORNDIAG_MakeDriverDescriptor(
    TX47KMMO_AddDevice, TX47KMMO_SymbolicLinkTemplate, TX47KMMO_DeviceNameTemplate, &TX47KMMO_Identity);
