// tx47mdm's names and its four device-interface classes: the class the
// three serial drivers of the set share, its own modem class, the product's
// class that every driver of the set registers (the uninstaller finds the
// devices by it) and its second own class. Also the byte-padding MDLM
// identifier the modem protocol compares a handset's MDLM descriptor with.
#include "tx47mdm/tx47mdm_identity.h"

#include "serial/modem/modem_protocol.h"
#include "serial/registration/serial_drivers_interface.h"

namespace {

const GUID kModemInterface = {0x9C4ECFCF, 0x750B, 0x47A5, {0xAB, 0x48, 0x5A, 0x9F, 0xDD, 0x60, 0xD4, 0x0C}};
const GUID kModemSecondInterface = {0xB43C6856, 0xFE93, 0x4AD7, {0x8C, 0x9B, 0x45, 0x53, 0x08, 0x64, 0xFE, 0x48}};

const GUID *const kInterfaces[] = {&VORNMODEM_SerialDriversInterface, &kModemInterface, &GUID_VORN_PRODUCT_INTERFACE,
                                   &kModemSecondInterface};
const VORNUSB_INTERFACE_GUID_LIST kInterfaceList = {4, kInterfaces};

}  // namespace

const WCHAR TX47MDM_DeviceNameTemplate[] = KM_WTEXT("\\Device\\tx47mdm###");
const WCHAR TX47MDM_SymbolicLinkTemplate[] = KM_WTEXT("\\DosDevices\\tx47mdm###");

const VORNUSB_DRIVER_INFO TX47MDM_DriverInfo = {
    VORNUSB_DRIVER_INFO_HEAD_TAG,
    &kInterfaceList,
    VORNUSB_DRIVER_INFO_TAIL_TAG,
};

// {067335E6-D121-4A4D-923B-A63562A53716} as the handset sends it.
const UCHAR VORNMODEM_BytePaddingMdlmId[16] = {0xE6, 0x35, 0x73, 0x06, 0x21, 0xD1, 0x4D, 0x4A,
                                               0x92, 0x3B, 0xA6, 0x35, 0x62, 0xA5, 0x37, 0x16};
