// The byte-padding MDLM identifier as the driver's identity data defines it,
// for the test executables that link the modem protocol without a driver.
#include "serial/modem/modem_protocol.h"

extern const UCHAR VORNMODEM_BytePaddingMdlmId[16] = {0xE6, 0x35, 0x73, 0x06, 0x21, 0xD1, 0x4D, 0x4A,
                                                      0x92, 0x3B, 0xA6, 0x35, 0x62, 0xA5, 0x37, 0x16};
