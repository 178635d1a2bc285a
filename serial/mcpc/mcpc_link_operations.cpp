// The synchronous MCPC link operations that the modem's start, open and
// power paths call: set the link, take it for a mode, release it. Each
// sends one request and blocks its PASSIVE_LEVEL caller until the outcome.
//
// The answer comes on the interrupt pipe, so notification processing runs
// around every request (the counted start leaves running processing alone);
// with open/close notification control processing would otherwise run only
// while the port is open, and an answer at start or at D0 could never be
// read.
#include "serial/mcpc/mcpc_link.h"

namespace {

ULONG FrameworkSetting(const VORNUSB_DEVICE_EXTENSION *extension, ULONG index) {
    return extension->Settings != NULL ? extension->Settings[index].Value : VORNUSB_FrameworkSettings[index].Default;
}

// The request's outcome; STATUS_UNSUCCESSFUL when its answer could not be
// awaited.
NTSTATUS SendAndWait(VORNCDC_FUNCTION *function, UCHAR code, USHORT value, ULONG length, const UCHAR *data) {
    if (!NT_SUCCESS(VORNCDC_StartNotificationProcessing(function))) return STATUS_UNSUCCESSFUL;
    VORNCDC_MCPC_WAIT wait;
    KeInitializeEvent(&wait.Event, NotificationEvent, FALSE);
    wait.Status = STATUS_PENDING;
    switch (code) {
    case VORNCDC_MCPC_SET_LINK:
        VORNCDC_SendMcpcLinkRequest(function, value, length, data, &wait);
        break;
    case VORNCDC_MCPC_TAKE_LINK:
        VORNCDC_SendMcpcTakeRequest(function, value, &wait);
        break;
    default:
        VORNCDC_SendMcpcReleaseRequest(function, value, &wait);
        break;
    }
    KeWaitForSingleObject(&wait.Event, Executive, KernelMode, FALSE, NULL);
    VORNCDC_StopNotificationProcessingExGen(function);
    return wait.Status;
}

}  // namespace

void VORNCDC_McpcRequestDone(VORNCDC_FUNCTION *function, PVOID context, NTSTATUS status, BOOLEAN fromCompletion,
                             ULONG information) {
    (void)function;
    (void)fromCompletion;
    (void)information;
    VORNCDC_MCPC_WAIT *wait = (VORNCDC_MCPC_WAIT *)context;
    wait->Status = status;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
}

void VORNCDC_SetMcpcLink(VORNCDC_FUNCTION *function) {
    if (function == NULL || !function->McpcFunction) return;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(function->DeviceObject);
    if (extension == NULL) return;
    function->OperationalLink = (USHORT)FrameworkSetting(extension, VORNUSB_FW_SETTING_MCPC_OPERATIONAL_LINK);
    function->OperationalMode = (UCHAR)FrameworkSetting(extension, VORNUSB_FW_SETTING_MCPC_OPERATIONAL_MODE);
    const UCHAR data[2] = {VORNCDC_MCPC_LINK_DATA_MARKER, function->OperationalMode};
    // The start and power paths go on whatever the device said.
    (void)SendAndWait(function, VORNCDC_MCPC_SET_LINK, function->OperationalLink, sizeof data, data);
}

NTSTATUS VORNCDC_SetMcpcMode(VORNCDC_FUNCTION *function, USHORT value) {
    if (function == NULL) return STATUS_INVALID_PARAMETER;
    if (!function->McpcFunction) return STATUS_SUCCESS;
    return SendAndWait(function, VORNCDC_MCPC_TAKE_LINK, value, 0, NULL);
}

NTSTATUS VORNCDC_ReleaseMcpcLink(VORNCDC_FUNCTION *function) {
    if (function == NULL || !function->McpcFunction) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (function->LinkActive) status = SendAndWait(function, VORNCDC_MCPC_RELEASE_LINK, function->OperationalLink, 0, NULL);
    VORNCDC_StopNotificationProcessingExGen(function);
    return status;
}

VORNCDC_FUNCTION *VORNCDC_McpcFunctionOf(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || extension->BoundInterfaceClass == NULL ||
        extension->BoundInterfaceClass->bInterfaceClass != USB_CDC_CLASS_COMMUNICATIONS)
        return NULL;
    VORNCDC_FUNCTION *function = (VORNCDC_FUNCTION *)extension->ClassInstance;
    return function != NULL && function->McpcFunction ? function : NULL;
}
