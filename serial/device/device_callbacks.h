// The serial layer's hooks in the device-callback slots of a serial driver's
// VORNUSB_DRIVER_DESCRIPTOR, the idle check it installs for selective
// suspend, and the work routine that finishes a deferred device deletion.
// Each takes the functional device object first, as its slot does.
#pragma once

#include "serial/state/serial_state.h"

// CreateDeviceContext / FreeDeviceContext.
NTSTATUS VORNMODEM_CreateSerialState(PDEVICE_OBJECT device);
void VORNMODEM_FreeSerialState(PDEVICE_OBJECT device);

// Takes the protocol descriptor from the bound match entry (every start and
// every return to D0); NULL when nothing is bound.
const VORNMODEM_PROTOCOL_DESCRIPTOR *VORNMODEM_BindProtocol(VORNMODEM_SERIAL_STATE *state);

// StartDevice (also at CANCEL_STOP) / StopDevice.
NTSTATUS VORNMODEM_StartDevice(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_StopDevice(PDEVICE_OBJECT device);

// QueryDeviceRelations: every relation query goes to the lower device.
NTSTATUS VORNMODEM_QueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack,
                                        BOOLEAN *complete);

// RemoveDevice / SurpriseRemoval.
void VORNMODEM_RemoveDevice(PDEVICE_OBJECT device);
void VORNMODEM_SurpriseRemoval(PDEVICE_OBJECT device);

// QueryDevicePowerState / SetDevicePower / NotifySystemPower.
NTSTATUS VORNMODEM_QueryDevicePowerState(PDEVICE_OBJECT device, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE state);
void VORNMODEM_SetDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);
void VORNMODEM_NotifySystemPower(PDEVICE_OBJECT device, PIRP irp);

// The extension's IsIdle predicate: TRUE when the port may sleep.
BOOLEAN VORNMODEM_IsPortIdle(VORNUSB_DEVICE_EXTENSION *extension);

// Executive work routine (context: the device object) queued by the last
// close when the framework deferred the device's deletion.
void VORNMODEM_DeferredDeleteWorker(PVOID context);
