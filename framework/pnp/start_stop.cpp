// The start and stop sequences: configuration and binding, the bound
// class's start, the driver's start; and the way back to an unbound,
// unconfigured device.
#include "framework/pnp/start_stop.h"

#include "framework/binding/interface_binding.h"
#include "framework/services/pool_tags.h"

NTSTATUS VORNUSB_StartDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    if (!extension->NotStarted) return STATUS_SUCCESS;
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    NTSTATUS status =
        descriptor->ConfigureDevice != NULL ? descriptor->ConfigureDevice(device) : VORNUSB_ConfigureDevice(device);
    if (NT_SUCCESS(status) && extension->BoundInterfaceClass != NULL &&
        extension->BoundInterfaceClass->StartInterface != NULL)
        status = extension->BoundInterfaceClass->StartInterface(device);
    if (NT_SUCCESS(status) && descriptor->StartDevice != NULL) status = descriptor->StartDevice(device);
    if (NT_SUCCESS(status)) {
        extension->NotStarted = FALSE;
        return status;
    }
    // The stop sequence closes whatever open succeeded, whichever later step
    // failed, so the instance and the binding never outlive a failed start.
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
    // A binding exists only once a start got that far; it goes whether the
    // start finished, failed after the open, or a query-stop already stopped
    // the function layer.
    if (extension->BoundInterfaceClass != NULL && extension->BoundInterfaceClass->CloseInterface != NULL)
        status = extension->BoundInterfaceClass->CloseInterface(device);
    if (extension->BoundMatchEntry != NULL && extension->BoundMatchEntry->UnbindInterface != NULL)
        extension->BoundMatchEntry->UnbindInterface(extension);
    extension->BoundMatchEntry = NULL;
    extension->BoundInterfaceClass = NULL;
    VORNUSB_CONFIG_TREE *tree = extension->ConfigTree;
    if (tree != NULL) {
        // Every selection goes, so a restart sends every request it needs.
        for (VORNUSB_CONFIGURATION_NODE *c = tree->Configurations; c != NULL;
             c = VORNUSB_NextInList(tree->Configurations, c))
            VORNUSB_ClearSelections(c);
        tree->SelectedConfiguration = NULL;
    }
    if (extension->ConfigurationHandle != NULL) {
        extension->ConfigurationHandle = NULL;
        if (!extension->Gone) {
            const ULONG length = (ULONG)sizeof(struct _URB_SELECT_CONFIGURATION);
            PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, length, VORNUSB_TAG_GENERAL);
            if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
            RtlZeroMemory(urb, length);
            urb->UrbHeader.Length = (USHORT)length;
            urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
            status = VORNUSB_CallUSBD_UnStall(device, urb);
            ExFreePool(urb);
        }
    }
    return status;
}
