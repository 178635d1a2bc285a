// PnP requests the framework sends down its own stack and waits for: the
// synchronous forwarding helpers and the capability queries. PASSIVE_LEVEL.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// The capability block of system version code 1.
#define VORNUSB_CAPABILITIES95_SIZE 32u

// Copies the current stack location to the next (without its completion
// routine) and sends the IRP with VORNUSB_SendIrpAndWait.
NTSTATUS VORNUSB_ForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp);

// Sends the IRP with VORNUSB_SignalEventCompletion (success, error, cancel),
// waits when it pends and returns its final status; the caller keeps the IRP.
NTSTATUS VORNUSB_SendIrpAndWait(PDEVICE_OBJECT device, PIRP irp);

// Sets the event given as context; STATUS_MORE_PROCESSING_REQUIRED.
IO_COMPLETION_ROUTINE VORNUSB_SignalEventCompletion;

// IRP_MN_QUERY_CAPABILITIES to the lower device of `device` (a framework
// device) into a 64-byte DEVICE_CAPABILITIES; STATUS_UNSUCCESSFUL on system
// version code 1.
NTSTATUS VORNUSB_QueryCapabilities(PDEVICE_OBJECT device, PDEVICE_CAPABILITIES capabilities);

// The same for system version code 1 only, into the 32-byte block.
NTSTATUS VORNUSB_QueryCapabilities95(PDEVICE_OBJECT device, PVOID capabilities);
