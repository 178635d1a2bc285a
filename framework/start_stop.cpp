// The start and stop sequences. Interface binding, configuration choice and
// the return to the unconfigured state join them with configuration
// selection; until then only a descriptor whose ConfigureDevice slot does the
// whole configuration step can start.
#include "start_stop.h"

NTSTATUS VORNUSB_StartDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    if (!extension->NotStarted) return STATUS_SUCCESS;
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    NTSTATUS status =
        descriptor->ConfigureDevice != NULL ? descriptor->ConfigureDevice(device) : STATUS_NOT_IMPLEMENTED;
    if (NT_SUCCESS(status) && descriptor->StartDevice != NULL) status = descriptor->StartDevice(device);
    if (NT_SUCCESS(status)) {
        extension->NotStarted = FALSE;
        return status;
    }
    VORNUSB_StopDevice(device);
    return status;
}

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
