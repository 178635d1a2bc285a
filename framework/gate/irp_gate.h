// The IRP gate: per-major trampolines in the driver object, each device's own
// dispatch table, and the framework wrappers around the descriptor's dispatch
// slots. All of these are DRIVER_DISPATCH routines.
#pragma once

#include "km/km.h"

#include "framework/device/driver_descriptor.h"

// Entry n forwards to entry n of the device's DeviceDispatch when the IRP has
// a stack location left for the lower device; otherwise
// STATUS_INVALID_PARAMETER without completing it. The first AddDevice of a
// driver installs these in the driver object.
extern const PDRIVER_DISPATCH VORNUSB_DispatchTrampoline[VORNUSB_MAJOR_COUNT];

// The same for any major, taken from the current stack location.
NTSTATUS VORNUSB_DispatchByMajor(PDEVICE_OBJECT device, PIRP irp);

// The entry of every major without a filled slot: refuses at DISPATCH_LEVEL
// outside D0, else passes the IRP down.
NTSTATUS VORNUSB_DispatchDefault(PDEVICE_OBJECT device, PIRP irp);

// The wrappers DriverEntry installs for filled slots.
NTSTATUS VORNUSB_WrapCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapPnp95(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapQueryInformation(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapSetInformation(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapPower95(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapSystemControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_WrapFlushBuffers(PDEVICE_OBJECT device, PIRP irp);

// A power request the power wrapper passed to the slot holds one count in
// flight and one power request in progress; the power code gives both back
// with this when the request is done.
void VORNUSB_ReleasePowerRequest(VORNUSB_DEVICE_EXTENSION *extension);
