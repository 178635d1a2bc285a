// tx47diag's driver descriptor and entry points.
#pragma once

#include "framework/framework.h"

extern const VORNUSB_DRIVER_DESCRIPTOR TX47DIAG_DriverDescriptor;

// The driver's DriverEntry and AddDevice: forwards to the framework with the
// descriptor. (The Windows image's DriverEntry calls the first.)
NTSTATUS TX47DIAG_DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS TX47DIAG_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
