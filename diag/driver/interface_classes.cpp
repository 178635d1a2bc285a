// The device-interface class the two diagnostic-port builds share after the
// serial drivers' common one.
#include "diag/diag.h"

const GUID VORNDIAG_DiagnosticDriversInterface = {
    0x41E8D05A, 0xB37C, 0x4E29, {0x96, 0x1F, 0x2C, 0xA4, 0x83, 0x5D, 0x07, 0xE6}};
