// Wait-wake.
#include "wait_wake.h"

NTSTATUS VORNUSB_ArmWaitWake(VORNUSB_DEVICE_EXTENSION *extension) {
    (void)extension;
    return STATUS_NOT_IMPLEMENTED;
}

void VORNUSB_CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension) { (void)extension; }
