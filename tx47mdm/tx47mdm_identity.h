// tx47mdm's identity: device names, the device-interface classes each of its
// ports registers, and the MDLM identifier of the byte-padding data format.
#pragma once

#include "framework/framework.h"

// "\Device\tx47mdm" + n; the link template is unused (the framework makes no
// link for a serial port: the COM name is the port's DOS name).
extern const WCHAR TX47MDM_DeviceNameTemplate[];
extern const WCHAR TX47MDM_SymbolicLinkTemplate[];
extern const VORNUSB_DRIVER_INFO TX47MDM_DriverInfo;
