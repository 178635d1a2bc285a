// tx47diag: the framework, the serial layer and the diagnostic-port
// personality, configured by one constant descriptor with tx47diag's identity.
#include "tx47diag/tx47diag_descriptor.h"

#include "diag/driver/driver_descriptor.h"
#include "tx47diag/tx47diag_identity.h"

NTSTATUS TX47DIAG_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return VORNUSB_AddDevice(&TX47DIAG_DriverDescriptor, driver, pdo);
}

NTSTATUS TX47DIAG_DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return VORNUSB_DriverEntry(&TX47DIAG_DriverDescriptor, driver, registryPath);
}

constexpr VORNUSB_DRIVER_DESCRIPTOR TX47DIAG_DriverDescriptor = VORNDIAG_MakeDriverDescriptor(
    TX47DIAG_AddDevice, TX47DIAG_SymbolicLinkTemplate, TX47DIAG_DeviceNameTemplate, &TX47DIAG_Identity);
