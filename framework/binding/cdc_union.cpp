// A CDC function's Header and Union functional descriptors, and the
// configuration a CDC function needs: its communication interface and the
// Union's subordinates, selected together.
//
// The Union comes from the device: its subordinates are deduplicated, the
// control interface is never its own subordinate, and every entry of the
// request is found by its own interface number inside the request.
#include "framework/binding/interface_binding.h"

#include "framework/services/pool_tags.h"

namespace {

VORNUSB_INTERFACE_NODE *InterfaceByNumber(VORNUSB_CONFIGURATION_NODE *node, ULONG number) {
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i))
        if (i->bInterfaceNumber == number) return i;
    return NULL;
}

BOOLEAN AlreadyKept(const VORNCDC_FUNCTION *function, const VORNUSB_INTERFACE_NODE *node) {
    if (node == function->ControlInterface) return TRUE;
    for (ULONG k = 0; k < function->SubordinateCount; ++k)
        if (function->Subordinates[k] == node) return TRUE;
    return FALSE;
}

// Saves the control interface's and each subordinate's entry of `request`.
NTSTATUS SaveFunctionEntries(PDEVICE_OBJECT device, VORNCDC_FUNCTION *function, PURB request, ULONG length) {
    for (ULONG k = 0; k <= function->SubordinateCount; ++k) {
        VORNUSB_INTERFACE_NODE *node = k == 0 ? function->ControlInterface : function->Subordinates[k - 1];
        PUSBD_INTERFACE_INFORMATION entry = VORNUSB_FindInterfaceEntry(request, length, node->bInterfaceNumber);
        if (entry == NULL) return STATUS_UNSUCCESSFUL;
        NTSTATUS status = VORNUSB_SaveInterfaceInformation(device, node, entry);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VORNUSB_BindCdcUnion(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, VORNCDC_FUNCTION *function,
                              BOOLEAN strict) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || alternate == NULL || function == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_INTERFACE_NODE *control = alternate->Interface;
    PUSB_CONFIGURATION_DESCRIPTOR copy = control->Configuration->Descriptor;
    const UCHAR *header = (const UCHAR *)VORNUSB_FindClassDescriptor(copy, alternate->InterfaceDescriptor, 0x24, 0);
    if (header == NULL || header[0] < 5 || (ULONG)(header[3] | (header[4] << 8)) < 0x0100) return STATUS_UNSUCCESSFUL;
    function->DeviceObject = device;
    KeInitializeSpinLock(&function->NotificationLock);
    function->ControlInterface = control;
    function->SubordinateCount = 0;
    const UCHAR *unionDescriptor =
        (const UCHAR *)VORNUSB_FindClassDescriptor(copy, alternate->InterfaceDescriptor, 0x24, 6);
    ULONG count = 0;
    if (unionDescriptor != NULL) {
        count = unionDescriptor[0] >= 4 ? unionDescriptor[0] - 4u : 0u;
        if (strict && count == 0) return STATUS_UNSUCCESSFUL;
    } else if (strict) {
        return STATUS_UNSUCCESSFUL;
    }
    VORNUSB_CONFIGURATION_NODE *configuration = control->Configuration != NULL
                                                    ? control->Configuration
                                                    : extension->ConfigTree->SelectedConfiguration;
    for (ULONG k = 0; k < count && function->SubordinateCount < VORNCDC_MAX_SUBORDINATES; ++k) {
        VORNUSB_INTERFACE_NODE *node = InterfaceByNumber(configuration, unionDescriptor[4 + k]);
        if (node == NULL) {
            if (strict) return STATUS_UNSUCCESSFUL;
            function->SubordinateCount = 0;
            break;
        }
        // A repeated number, or the control interface itself, adds nothing.
        if (AlreadyKept(function, node)) continue;
        function->Subordinates[function->SubordinateCount++] = node;
    }
    // A Union that named nothing but the control interface names no data interface.
    if (strict && function->SubordinateCount == 0) return STATUS_UNSUCCESSFUL;
    return VORNUSB_SelectCdcConfiguration(device, function);
}

NTSTATUS VORNUSB_SelectCdcConfiguration(PDEVICE_OBJECT device, VORNCDC_FUNCTION *function) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || function == NULL || function->ControlInterface == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_CONFIGURATION_NODE *node = function->ControlInterface->Configuration;
    VORNUSB_CONFIG_TREE *tree = extension->ConfigTree;
    if (extension->ConfigurationHandle != NULL) {
        VORNUSB_CONFIGURATION_NODE *selected = tree->SelectedConfiguration;
        if (selected == node) {
            // The same configuration: only through its kept request (one
            // configured through the generic path keeps none).
            if (selected->SelectRequest == NULL) return STATUS_UNSUCCESSFUL;
            return SaveFunctionEntries(device, function, selected->SelectRequest,
                                       selected->SelectRequest->UrbHeader.Length);
        }
        // Another configuration, left by an open that failed: the select
        // below replaces it.
        if (selected != NULL) VORNUSB_ClearSelections(selected);
    }
    USHORT length = 0;
    PURB urb = VORNUSB_BuildSelectConfigurationUrb(node, &length);
    if (urb == NULL) return STATUS_NO_MEMORY;
    for (ULONG k = 0; k <= function->SubordinateCount; ++k) {
        VORNUSB_INTERFACE_NODE *i = k == 0 ? function->ControlInterface : function->Subordinates[k - 1];
        PUSBD_INTERFACE_INFORMATION entry = VORNUSB_FindInterfaceEntry(urb, length, i->bInterfaceNumber);
        if (entry != NULL && i->Alternates != NULL) VORNUSB_FillInterfaceInformation(entry, i->Alternates);
    }
    PUSB_CONFIGURATION_DESCRIPTOR inUse = extension->ConfigDescriptorInUse;
    if (inUse == NULL || inUse->bLength < 9) {
        ExFreePool(urb);
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_CONFIGURATION_DESCRIPTOR filtered = NULL;
    NTSTATUS status = VORNUSB_FilterConfigurationDescriptor(&filtered, inUse, VORNUSB_SystemVersionOf(extension));
    if (!NT_SUCCESS(status)) {
        if (filtered != NULL) ExFreePool(filtered);
        ExFreePool(urb);
        return status;
    }
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = filtered;
    status = VORNUSB_CallUSBD_UnStall(device, urb);
    if (NT_SUCCESS(status) && (LONG)urb->UrbHeader.Status < 0) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
    } else {
        extension->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        VORNUSB_NoteSelectedConfiguration(extension, node);
        if (node->SelectRequest != NULL) ExFreePool(node->SelectRequest);
        node->SelectRequest = urb;
        VORNUSB_PatchConfigHandle95(device, extension->ConfigurationHandle, inUse);
        status = SaveFunctionEntries(device, function, urb, length);
    }
    ExFreePool(filtered);
    return status;
}
