// tx47kmmo's names, the MDLM identifier of the handset's high-speed port, and its
// five device-interface classes: the serial drivers' class, the class shared
// with the other diagnostic-port build, its own class, the product's class
// that every driver of the set registers, and its second own class.
#include "tx47kmmo/tx47kmmo_identity.h"

#include "serial/registration/serial_drivers_interface.h"

namespace {

const GUID kOwnInterface = {0x3F6C81A7, 0xE254, 0x4D0B, {0x9B, 0x72, 0x18, 0xC5, 0x4E, 0xA0, 0x63, 0xD9}};
const GUID kSecondOwnInterface = {0xA85D2C4E, 0x71B3, 0x4960, {0x8C, 0x0A, 0xF7, 0x24, 0x5B, 0x96, 0xE1, 0x38}};

const GUID *const kInterfaces[] = {&VORNMODEM_SerialDriversInterface, &VORNDIAG_DiagnosticDriversInterface,
                                   &kOwnInterface, &GUID_VORN_PRODUCT_INTERFACE, &kSecondOwnInterface};
const VORNUSB_INTERFACE_GUID_LIST kInterfaceList = {5, kInterfaces};

}  // namespace

const WCHAR TX47KMMO_DeviceNameTemplate[] = KM_WTEXT("\\Device\\tx47kmmo###");
const WCHAR TX47KMMO_SymbolicLinkTemplate[] = KM_WTEXT("\\DosDevices\\tx47kmmo###");

const VORNDIAG_DRIVER_INFO TX47KMMO_Identity = {
    {VORNUSB_DRIVER_INFO_HEAD_TAG, &kInterfaceList, VORNUSB_DRIVER_INFO_TAIL_TAG},
    // bGUID of the MDLM functional descriptor, in its on-the-wire byte order.
    {0x8B, 0x17, 0x5E, 0xD2, 0x64, 0x0C, 0x4A, 0xF9, 0xB3, 0x2D, 0x71, 0x9A, 0x06, 0xCE, 0x58, 0x44},
};
