// The CDC modem's protocol descriptor: the constant record that binds the
// serial engine to a CDC ACM modem function (its request table, its port
// hooks, its receive and transmit formats and the AT command channel).
#pragma once

#include "serial/dispatch/protocol_descriptor.h"

extern const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_CdcModemProtocol;

// The 16-byte MDLM identifier (bGUID) by which a handset announces the
// byte-padding data format. It is the product's own value, so the driver's
// identity data defines it; the value is
// {067335E6-D121-4A4D-923B-A63562A53716} in its on-the-wire byte order:
// E6 35 73 06 21 D1 4D 4A 92 3B A6 35 62 A5 37 16.
extern const UCHAR VORNMODEM_BytePaddingMdlmId[16];
