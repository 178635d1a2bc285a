// tx47bus: the framework plus the composite bus driver, configured by one
// constant descriptor.
#include "tx47bus/tx47bus_descriptor.h"

#include "bus/bus.h"
#include "tx47bus/tx47bus_identity.h"

namespace {

// One entry: the bus driver's generic class takes whatever alternate setting
// it is offered first.
const VORNUSB_INTERFACE_MATCH_ENTRY kInterfaceMatchTable[] = {
    {&VORNBUS_GenericInterfaceClass, NULL, VORNBUS_MatchAnyInterface, NULL, NULL, {0, 0, 0}},
    {NULL, NULL, NULL, NULL, NULL, {0, 0, 0}},
};


}  // namespace

NTSTATUS TX47BUS_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return VORNUSB_AddDevice(&TX47BUS_DriverDescriptor, driver, pdo);
}

NTSTATUS TX47BUS_DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return VORNUSB_DriverEntry(&TX47BUS_DriverDescriptor, driver, registryPath);
}

const VORNUSB_DRIVER_DESCRIPTOR TX47BUS_DriverDescriptor = {
    VORNUSB_DRIVER_DESCRIPTOR_TAG,
    VORNUSB_NoOpSuccess,  // InitializeDriver
    TX47BUS_AddDevice,
    VORNUSB_NoOpSuccess,  // InitializeDriverContext
    VORNUSB_NoOp,         // ReleaseDriverContext
    VORNBUS_CreateDeviceContext,
    VORNBUS_FreeDeviceContext,
    VORNBUS_StartDevice,
    VORNBUS_StopDevice,
    VORNBUS_QueryDeviceRelations,
    VORNBUS_RemoveDevice,
    NULL,  // CreateSymbolicLink
    NULL,  // DeleteSymbolicLinks
    VORNUSB_NoOpSuccess,  // QueryDevicePowerState: the bus device may enter any state
    VORNUSB_NoOp,         // DevicePowerStateChanged
    VORNBUS_SetDevicePower,
    VORNBUS_QueryRemoveDevice,
    NULL,  // RemovePending
    NULL,  // QueryStopDevice
    NULL,  // StopPending
    VORNBUS_QueryInterface,
    VORNBUS_SurpriseRemoval,
    VORNBUS_SelectConfiguration,
    VORNBUS_ConfigureDevice,
    NULL,  // QueryId
    NULL,  // NotifySystemPower
    NULL,  // QueryPnpDeviceState
    VORNBUS_DevicePowerFailed,
    TX47BUS_SymbolicLinkTemplate,
    TX47BUS_DeviceNameTemplate,
    kInterfaceMatchTable,
    FILE_DEVICE_UNKNOWN,
    VORNBUS_DispatchInvalid,        // create
    VORNBUS_DispatchInvalid,        // close
    VORNBUS_DispatchInvalid,        // cleanup
    VORNBUS_DispatchDeviceControl,  // device control
    VORNBUS_DispatchInternal,       // internal device control
    VORNUSB_DispatchPnp95,
    VORNBUS_DispatchInvalid,  // read
    VORNBUS_DispatchInvalid,  // write
    VORNUSB_QueryFileInformation,
    VORNUSB_SetFileInformation,
    VORNUSB_DispatchPower95,
    VORNUSB_DispatchPower,
    VORNUSB_DispatchPnp,
    VORNUSB_DispatchSystemControl,
    NULL,  // flush buffers
    &TX47BUS_DriverInfo,
};
