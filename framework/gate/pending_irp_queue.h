// The pending-IRP queue of a device: requests of held major functions wait
// here while PnP holds the device and are replayed through their wrapper when
// the hold ends, or failed when the device is removed.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// Parks the IRP with its replay routine (the wrapper that parked it), marked
// pending, with VORNUSB_CancelQueuedIrp as cancel routine: STATUS_PENDING.
// An IRP already cancelled on arrival is completed with STATUS_CANCELLED and
// that is returned; one cancelled while it was being parked is completed the
// same way, and STATUS_PENDING is returned since it was marked pending.
// STATUS_INVALID_PARAMETER without an extension.
NTSTATUS VORNUSB_QueueIrp(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PDRIVER_DISPATCH replay);

// Empties the queue, oldest first: each IRP runs its replay routine, or fails
// with STATUS_DELETE_PENDING once the device is removed; cancelled ones
// complete with STATUS_CANCELLED.
void VORNUSB_ReplayQueuedIrps(PDEVICE_OBJECT device);

// The cancel routine of parked IRPs.
DRIVER_CANCEL VORNUSB_CancelQueuedIrp;
