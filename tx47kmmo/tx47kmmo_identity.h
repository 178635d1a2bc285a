// tx47kmmo's identity: its device names, the MDLM identifier its probe
// requires and the device-interface classes each of its devices registers.
#pragma once

#include "diag/diag.h"

// "\Device\tx47kmmo" + n; no link is made from the second template.
extern const WCHAR TX47KMMO_DeviceNameTemplate[];
extern const WCHAR TX47KMMO_SymbolicLinkTemplate[];
extern const VORNDIAG_DRIVER_INFO TX47KMMO_Identity;
