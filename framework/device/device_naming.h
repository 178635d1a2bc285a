// Device creation and naming: the persistent instance number, the device
// and symbolic-link names from the descriptor's templates or the driver key,
// and the device object itself.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// Instance numbers in use are 0 to 999: a name carries at most three digits.
#define VORNUSB_INSTANCE_LIMIT 1000u
// A "PublishedDeviceName" longer than this is not taken.
#define VORNUSB_PUBLISHED_NAME_MAX_CHARS 64u

// Creates the device object with its instance number and names, links it into
// the driver context (one DeviceCount reference) and creates its symbolic link
// (or calls the descriptor's CreateSymbolicLink). *fdo is set as soon as the
// device object exists, also when a later step fails; it is null when no
// instance number is free (STATUS_UNSUCCESSFUL) or naming or IoCreateDevice
// failed.
NTSTATUS VORNUSB_CreateDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PDEVICE_OBJECT *fdo,
                              VORNUSB_DRIVER_CONTEXT *context, const VORNUSB_DRIVER_DESCRIPTOR *descriptor);

// Puts the number into the zero-terminated name in place and returns the new
// length in characters (0 for a null name). A name ending in "###" gets the
// number in as many digits as it needs (the name shrinks); any other name has
// its last three characters overwritten with the number's last three digits,
// zero-padded. Numbers of 1000 and more keep their last three digits.
ULONG VORNUSB_InsertInstanceNumber(WCHAR *name, ULONG number);
