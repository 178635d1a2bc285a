// Creating and releasing the per-driver context. While it exists the driver
// object's MajorFunction entries hold the trampolines; before and after, the
// entries VORNUSB_DriverEntry installed.
#pragma once

#include "km/km.h"

#include "framework/device/driver_descriptor.h"

// The companion library has no PoCallDriver for the power path.
#ifndef STATUS_PROCEDURE_NOT_FOUND
#define STATUS_PROCEDURE_NOT_FOUND KM_NTSTATUS(0xC000007A)
#endif

// Allocates the context, saves the driver object's entries and installs the
// trampolines, takes the power routines and the system version code from the
// companion library and calls InitializeDriverContext. Anything other than
// STATUS_SUCCESS (also a missing PoCallDriver, STATUS_PROCEDURE_NOT_FOUND)
// puts the entries back, frees the context and is returned.
NTSTATUS VORNUSB_CreateDriverContext(const VORNUSB_DRIVER_DESCRIPTOR *descriptor, PDRIVER_OBJECT driver,
                                     VORNUSB_DRIVER_CONTEXT **context);

// Calls ReleaseDriverContext, puts the saved entries back into the driver
// object and frees the context.
void VORNUSB_ReleaseDriverContext(const VORNUSB_DRIVER_DESCRIPTOR *descriptor, VORNUSB_DRIVER_CONTEXT *context);

// A holder of the context besides the framework's own devices (a bus
// driver's child device): the context, and with it the trampolines in the
// driver object, stay until the last holder lets go. The last release calls
// VORNUSB_ReleaseDriverContext with the context's descriptor.
void VORNUSB_ReferenceDriverContext(VORNUSB_DRIVER_CONTEXT *context);
void VORNUSB_DereferenceDriverContext(VORNUSB_DRIVER_CONTEXT *context);
