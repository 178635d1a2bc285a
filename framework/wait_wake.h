// Wait-wake of a device whose RemoteWakeEnabled is 1: the framework keeps an
// IRP_MN_WAIT_WAKE pending below while the device may wake the system.
#pragma once

#include "km/km.h"

#include "framework/device_extension.h"

// Requests a WAIT_WAKE for the device's own stack; STATUS_DEVICE_BUSY while
// one requested earlier is still outstanding.
NTSTATUS VORNUSB_ArmWaitWake(VORNUSB_DEVICE_EXTENSION *extension);
// Cancels the WAIT_WAKE passed down, if any; no later one goes down until
// the next arm.
void VORNUSB_CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension);
