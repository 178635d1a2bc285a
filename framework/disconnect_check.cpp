#include "disconnect_check.h"

void VORNUSB_PollDisconnect(VORNUSB_PERIODIC_TIMER *timer, PVOID context) {
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    if (extension != NULL && extension->DisconnectHook != NULL) VORNUSB_CheckDisconnected(extension);
}

void VORNUSB_CheckDisconnected(VORNUSB_DEVICE_EXTENSION *extension) {
    // The port status comes with the USB request core; nothing reports a
    // disconnection before then.
    (void)extension;
}
