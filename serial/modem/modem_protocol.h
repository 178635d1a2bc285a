// The CDC modem's protocol descriptor: the constant record that binds the
// serial engine to a CDC ACM modem function (its request table, its port
// hooks, its receive and transmit formats and the AT command channel).
#pragma once

#include "serial/dispatch/protocol_descriptor.h"

extern const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_CdcModemProtocol;
