// tx47bus's identity: device names and the device-interface classes each of
// its bus devices registers.
#pragma once

#include "framework/framework.h"

// "\Device\tx47bus" + n, linked as "\DosDevices\tx47bus" + (n + 1).
extern const WCHAR TX47BUS_DeviceNameTemplate[];
extern const WCHAR TX47BUS_SymbolicLinkTemplate[];
extern const VORNUSB_DRIVER_INFO TX47BUS_DriverInfo;
