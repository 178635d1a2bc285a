// IRP_MJ_POWER of a framework device: the device is the power-policy owner
// of its stack. System requests become device requests of its own stack;
// device transitions run at PASSIVE_LEVEL with the function layer's hooks.
#pragma once

#include "km/km.h"

#include "framework/device_extension.h"

// The D-state selective suspend puts the device in: the last of the device
// states of S1, S2 and S3 that is a real state below D3 (an unspecified
// entry names no state and is passed over), D2 when that leaves none or D0.
DEVICE_POWER_STATE VORNUSB_SleepDeviceStateFrom(const DEVICE_CAPABILITIES *capabilities);
