// The device-interface class that all three serial drivers (the modem, the
// diagnostic and the high-speed port) register first, so that the product's
// tools find every serial device of the handset under one class.
#pragma once

#include "framework/framework.h"

extern const GUID VORNMODEM_SerialDriversInterface;
