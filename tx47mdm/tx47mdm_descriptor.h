// tx47mdm's driver descriptor and entry points.
#pragma once

#include "framework/framework.h"

extern const VORNUSB_DRIVER_DESCRIPTOR TX47MDM_DriverDescriptor;

// The driver's DriverEntry and AddDevice: forwards to the framework with the
// descriptor. (The Windows image's DriverEntry calls the first.)
NTSTATUS TX47MDM_DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS TX47MDM_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
