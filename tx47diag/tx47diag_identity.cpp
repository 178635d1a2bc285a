// tx47diag's names, the MDLM identifier of the handset's diagnostic port, and its
// five device-interface classes: the serial drivers' class, the class shared
// with the other diagnostic-port build, its own class, the product's class
// that every driver of the set registers, and its second own class.
#include "tx47diag/tx47diag_identity.h"

#include "serial/registration/serial_drivers_interface.h"

namespace {

const GUID kOwnInterface = {0x6B0F93D2, 0x48A1, 0x4C7E, {0x85, 0x1D, 0xE2, 0x36, 0x9A, 0x0C, 0x74, 0xB5}};
const GUID kSecondOwnInterface = {0xD27A5E18, 0x0C93, 0x4B64, {0xAF, 0x48, 0x3E, 0x91, 0x6C, 0xB2, 0x05, 0x7D}};

const GUID *const kInterfaces[] = {&VORNMODEM_SerialDriversInterface, &VORNDIAG_DiagnosticDriversInterface,
                                   &kOwnInterface, &GUID_VORN_PRODUCT_INTERFACE, &kSecondOwnInterface};
const VORNUSB_INTERFACE_GUID_LIST kInterfaceList = {5, kInterfaces};

}  // namespace

const WCHAR TX47DIAG_DeviceNameTemplate[] = KM_WTEXT("\\Device\\tx47diag###");
const WCHAR TX47DIAG_SymbolicLinkTemplate[] = KM_WTEXT("\\DosDevices\\tx47diag###");

const VORNDIAG_DRIVER_INFO TX47DIAG_Identity = {
    {VORNUSB_DRIVER_INFO_HEAD_TAG, &kInterfaceList, VORNUSB_DRIVER_INFO_TAIL_TAG},
    // bGUID of the MDLM functional descriptor, in its on-the-wire byte order.
    {0x4E, 0x2A, 0x91, 0x7C, 0x3B, 0x58, 0x4D, 0x06, 0xA1, 0x6F, 0x22, 0xE8, 0x90, 0x15, 0xC7, 0x3D},
};
