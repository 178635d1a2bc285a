// tx47bus's names and its three device-interface classes: its own bus
// class, the product's class that every driver of the set registers (the
// uninstaller finds the devices by it), and its second own class.
#include "tx47bus/tx47bus_identity.h"

namespace {

const GUID kBusInterface = {0x3E8C5B21, 0x94D7, 0x4A6F, {0xB1, 0x2E, 0x6C, 0x0D, 0x57, 0xA9, 0x48, 0xF3}};
const GUID kBusSecondInterface = {0x7A41D3C6, 0x2F58, 0x4B90, {0x8E, 0x63, 0xD4, 0x19, 0xC2, 0x7B, 0x05, 0xAE}};

const GUID *const kInterfaces[] = {&kBusInterface, &GUID_VORN_PRODUCT_INTERFACE, &kBusSecondInterface};
const VORNUSB_INTERFACE_GUID_LIST kInterfaceList = {3, kInterfaces};

}  // namespace

const WCHAR TX47BUS_DeviceNameTemplate[] = KM_WTEXT("\\Device\\tx47bus#");
const WCHAR TX47BUS_SymbolicLinkTemplate[] = KM_WTEXT("\\DosDevices\\tx47bus#");

const VORNUSB_DRIVER_INFO TX47BUS_DriverInfo = {
    VORNUSB_DRIVER_INFO_HEAD_TAG,
    &kInterfaceList,
    VORNUSB_DRIVER_INFO_TAIL_TAG,
};
