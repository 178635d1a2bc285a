// The disconnect check: the port status says whether the device is still
// connected; a function layer that asked is told once.
#include "framework/pnp/disconnect_check.h"

#include "framework/usb/usb_request.h"

namespace {

constexpr ULONG kPortConnected = 0x2;

}  // namespace

void VORNUSB_PollDisconnect(VORNUSB_PERIODIC_TIMER *timer, PVOID context) {
    (void)timer;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    if (extension != NULL && extension->DisconnectHook != NULL) VORNUSB_CheckDisconnected(extension);
}

void VORNUSB_CheckDisconnected(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL || extension->DisconnectHook == NULL || extension->DisconnectReported) return;
    ULONG status = 0;
    if (!NT_SUCCESS(VORNUSB_GetPortStatus(extension->DeviceObject, &status)) || (status & kPortConnected) == 0) {
        extension->DisconnectHook(extension);
        extension->DisconnectReported = TRUE;
    }
}
