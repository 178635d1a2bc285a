// tx47mdm: the framework plus the serial and modem function, configured by
// one constant descriptor.
#include "tx47mdm/tx47mdm_descriptor.h"

#include "serial/cdc/cdc_function.h"
#include "serial/dispatch/serial_driver_descriptor.h"
#include "serial/klsi/klsi_protocol.h"
#include "serial/modem/modem_protocol.h"
#include "serial/vendor/vendor_protocol.h"
#include "tx47mdm/tx47mdm_identity.h"

namespace {

// Every CDC communication interface, whatever its subclass: the CDC class
// builds the function object its subclass calls for.
const VORNUSB_INTERFACE_MATCH_ENTRY kInterfaceMatchTable[] = {
    {&VORNCDC_InterfaceClass, &VORNMODEM_CdcModemProtocol, NULL, NULL, NULL, {0, 0, 0}},
    // A KLSI USB-to-serial bridge: a vendor interface with three endpoints.
    {&VORNUSB_GenericInterfaceClass, &VORNMODEM_KlsiProtocol, VORNMODEM_KlsiMatchInterface,
     VORNMODEM_KlsiBindInterface, VORNMODEM_KlsiUnbindInterface, {0, 0, 0}},
    // A CP210x-style USB-to-serial bridge: a vendor interface with two
    // endpoints; tried after the other bridge.
    {&VORNUSB_GenericInterfaceClass, &VORNMODEM_VendorProtocol, VORNMODEM_VendorMatchInterface,
     VORNMODEM_VendorBindInterface, VORNMODEM_VendorUnbindInterface, {0, 0, 0}},
    {NULL, NULL, NULL, NULL, NULL, {0, 0, 0}},
};

}  // namespace

NTSTATUS TX47MDM_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return VORNUSB_AddDevice(&TX47MDM_DriverDescriptor, driver, pdo);
}

NTSTATUS TX47MDM_DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return VORNUSB_DriverEntry(&TX47MDM_DriverDescriptor, driver, registryPath);
}

constexpr VORNUSB_DRIVER_DESCRIPTOR TX47MDM_DriverDescriptor =
    VORNMODEM_MakeDriverDescriptor(TX47MDM_AddDevice, TX47MDM_SymbolicLinkTemplate, TX47MDM_DeviceNameTemplate,
                                   kInterfaceMatchTable, &TX47MDM_DriverInfo);
