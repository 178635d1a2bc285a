// The class shared by the three serial drivers; its value is the product's own.
#include "serial/registration/serial_drivers_interface.h"

const GUID VORNMODEM_SerialDriversInterface = {
    0x9C4B27E3, 0x1D6A, 0x4F85, {0xA2, 0x3E, 0x70, 0x5B, 0xC9, 0x14, 0xD8, 0x6F}};
