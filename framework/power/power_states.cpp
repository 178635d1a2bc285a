// Power-state choices that depend only on the capability table.
#include "framework/power/power.h"

// Keeps the last state above D3 found from S1 to S3: D1, D2, D3 gives D2. If that leaves nothing
// or D0, the answer is D2.
DEVICE_POWER_STATE VORNUSB_SleepDeviceStateFrom(const DEVICE_CAPABILITIES *capabilities) {
    DEVICE_POWER_STATE sleep = PowerDeviceUnspecified;
    const SYSTEM_POWER_STATE states[] = {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3};
    for (SYSTEM_POWER_STATE s : states) {
        DEVICE_POWER_STATE state = capabilities->DeviceState[s];
        if (state != PowerDeviceUnspecified && state < PowerDeviceD3) sleep = state;
    }
    if (sleep == PowerDeviceUnspecified || sleep == PowerDeviceD0) sleep = PowerDeviceD2;
    return sleep;
}
