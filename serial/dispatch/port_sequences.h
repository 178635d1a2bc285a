// The first-open and last-close sequences of the port: the data-IN reader
// and the protocol's open and close hooks, in the order the protocol wants.
// Run by the first open and the last close, and again by every return to D0
// and every power-down from D0 with the port open.
#pragma once

#include "serial/state/serial_state.h"

NTSTATUS VORNMODEM_OpenPortSequence(PDEVICE_OBJECT device);
void VORNMODEM_ClosePortSequence(PDEVICE_OBJECT device);
