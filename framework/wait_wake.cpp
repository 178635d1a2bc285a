// Wait-wake. The wait-wake request itself comes with the power code; until
// then a device is never armed, so there is nothing to send or cancel.
#include "wait_wake.h"

void VORNUSB_ArmWaitWake(VORNUSB_DEVICE_EXTENSION *extension) { (void)extension; }

void VORNUSB_CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension) { (void)extension; }
