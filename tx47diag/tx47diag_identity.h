// tx47diag's identity: its device names, the MDLM identifier its probe
// requires and the device-interface classes each of its devices registers.
#pragma once

#include "diag/diag.h"

// "\Device\tx47diag" + n; no link is made from the second template.
extern const WCHAR TX47DIAG_DeviceNameTemplate[];
extern const WCHAR TX47DIAG_SymbolicLinkTemplate[];
extern const VORNDIAG_DRIVER_INFO TX47DIAG_Identity;
