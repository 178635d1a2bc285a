// The stop sequence. Interface closing and the return to the unconfigured
// state join it with configuration selection; a device that was never
// configured has neither.
#include "start_stop.h"

NTSTATUS VORNUSB_StopDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    // Set up from AddDevice's poller step on; before it there is nothing to stop.
    if (extension->DisconnectPoller.Callback != NULL) VORNUSB_StopPeriodicTimer(&extension->DisconnectPoller);
    NTSTATUS status = STATUS_SUCCESS;
    if (!extension->NotStarted) {
        status = extension->Descriptor->StopDevice(device);
        extension->NotStarted = TRUE;
    }
    return status;
}
