// The driver descriptor of a serial driver (tx47mdm, tx47diag, tx47kmmo):
// the serial layer in every device and dispatch slot, and what differs
// between the drivers (AddDevice, name templates, interface match table,
// identity) as arguments. Evaluated at compile time, so each driver's
// descriptor is constant data.
#pragma once

#include "serial/device/device_callbacks.h"
#include "serial/dispatch/serial_dispatch.h"
#include "serial/registration/com_port_registration.h"

constexpr VORNUSB_DRIVER_DESCRIPTOR VORNMODEM_MakeDriverDescriptor(PDRIVER_ADD_DEVICE addDevice,
                                                                   const WCHAR *symbolicLinkTemplate,
                                                                   const WCHAR *deviceNameTemplate,
                                                                   const VORNUSB_INTERFACE_MATCH_ENTRY *matchTable,
                                                                   const VORNUSB_DRIVER_INFO *driverInfo) {
    return VORNUSB_DRIVER_DESCRIPTOR{
        VORNUSB_DRIVER_DESCRIPTOR_TAG,
        VORNUSB_NoOpSuccess,  // InitializeDriver
        addDevice,
        VORNUSB_NoOpSuccess,  // InitializeDriverContext
        VORNUSB_NoOp,         // ReleaseDriverContext
        VORNMODEM_CreateSerialState,
        VORNMODEM_FreeSerialState,
        VORNMODEM_StartDevice,
        VORNMODEM_StopDevice,
        VORNMODEM_QueryDeviceRelations,
        VORNMODEM_RemoveDevice,
        VORNUSB_NoOpSuccess,  // CreateSymbolicLink: the COM port names itself
        VORNMODEM_DeleteSymbolicLinks,
        VORNMODEM_QueryDevicePowerState,
        VORNUSB_NoOp,  // DevicePowerStateChanged
        VORNMODEM_SetDevicePower,
        NULL,  // QueryRemoveDevice
        NULL,  // RemovePending
        NULL,  // QueryStopDevice
        NULL,  // StopPending
        NULL,  // QueryInterface
        VORNMODEM_SurpriseRemoval,
        NULL,  // SelectConfiguration
        NULL,  // ConfigureDevice
        NULL,  // QueryId
        VORNMODEM_NotifySystemPower,
        NULL,  // QueryPnpDeviceState
        NULL,  // DevicePowerFailed
        symbolicLinkTemplate,
        deviceNameTemplate,
        matchTable,
        FILE_DEVICE_SERIAL_PORT,
        VORNMODEM_DispatchCreate,
        VORNMODEM_DispatchClose,
        VORNMODEM_DispatchCleanup,
        VORNMODEM_DispatchDeviceControl,
        VORNMODEM_DispatchInternalDeviceControl,
        VORNMODEM_DispatchPnp95,
        VORNMODEM_DispatchRead,
        VORNMODEM_DispatchWrite,
        VORNMODEM_DispatchQueryInformation,
        VORNMODEM_DispatchSetInformation,
        VORNUSB_DispatchPower95,
        VORNUSB_DispatchPower,
        VORNUSB_DispatchPnp,
        VORNUSB_DispatchSystemControl,
        VORNMODEM_DispatchFlushBuffers,
        driverInfo,
    };
}
