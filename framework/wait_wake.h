// Wait-wake of a device whose RemoteWakeEnabled is 1: the framework keeps an
// IRP_MN_WAIT_WAKE pending below while the device may wake the system.
#pragma once

#include "km/km.h"

#include "framework/device_extension.h"

// Sends the wait-wake request when none is pending.
void VORNUSB_ArmWaitWake(VORNUSB_DEVICE_EXTENSION *extension);
// Cancels the pending wait-wake request, if any, and waits until it is gone.
void VORNUSB_CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension);
