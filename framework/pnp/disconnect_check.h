// The disconnect check: a device whose function layer sets DisconnectHook is
// told once when its port reports it disconnected. No driver of this system
// sets the hook or starts the poller.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// The disconnect poller's callback (a VORNUSB_PERIODIC_TIMER callback whose
// context is the extension): runs the check when a hook is set.
void VORNUSB_PollDisconnect(VORNUSB_PERIODIC_TIMER *timer, PVOID context);

// Asks the port status and calls the hook once when the port is gone (the
// request failed or the connected bit 0x2 is clear).
void VORNUSB_CheckDisconnected(VORNUSB_DEVICE_EXTENSION *extension);
