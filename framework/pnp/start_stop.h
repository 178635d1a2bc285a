// The start and stop sequences of a device (PASSIVE_LEVEL).
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// Configures the device and calls the descriptor's StartDevice; on success
// clears NotStarted. An already started device gives STATUS_SUCCESS and no
// hook call. A failure runs the stop sequence and is returned.
// STATUS_INVALID_PARAMETER without an extension.
NTSTATUS VORNUSB_StartDevice(PDEVICE_OBJECT device);

// Stops the disconnect poller; for a started device calls the descriptor's
// StopDevice and sets NotStarted. A device that never started gives
// STATUS_SUCCESS and no hook call. STATUS_INVALID_PARAMETER without an
// extension.
NTSTATUS VORNUSB_StopDevice(PDEVICE_OBJECT device);
