// The framework's generic interface class: one interface with a data IN and
// a data OUT pipe, bound only through entries that decide by their own
// match callback.
#include "framework/binding/interface_binding.h"

#include "framework/services/pool_tags.h"

const VORNUSB_INTERFACE_CLASS VORNUSB_GenericInterfaceClass = {
    VORNUSB_INTERFACE_CLASS_TAG,     0, -1, -1, VORNUSB_ClassNotSupported, VORNUSB_OpenGenericInterface,
    VORNUSB_StartGenericInterface,   VORNUSB_CloseGenericInterface,    VORNUSB_GetGenericInterfacePipes,
};

NTSTATUS VORNUSB_ClassNotSupported(PDEVICE_OBJECT device) {
    UNREFERENCED_PARAMETER(device);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VORNUSB_OpenGenericInterface(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, PVOID *instance) {
    if (alternate->bNumEndpoints < 2) return STATUS_UNSUCCESSFUL;
    VORNUSB_INTERFACE_NODE *interfaceNode = alternate->Interface;
    NTSTATUS status = VORNUSB_SelectConfigurationByDescriptor(device, interfaceNode->Configuration->Descriptor);
    if (!NT_SUCCESS(status)) return status;
    status = VORNUSB_SelectAlternateSetting(device, interfaceNode->bInterfaceNumber, alternate->bAlternateSetting);
    if (!NT_SUCCESS(status)) return status;
    VORNUSB_GENERIC_INSTANCE *generic = (VORNUSB_GENERIC_INSTANCE *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNUSB_GENERIC_INSTANCE), VORNUSB_TAG_GENERAL);
    if (generic == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(generic, sizeof *generic);
    generic->DeviceObject = device;
    generic->Interface = interfaceNode;
    *instance = generic;
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_StartGenericInterface(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_GENERIC_INSTANCE *generic = (VORNUSB_GENERIC_INSTANCE *)extension->ClassInstance;
    if (generic == NULL || generic->Interface->SelectedAlternate == NULL) return STATUS_NO_SUCH_DEVICE;
    VORNUSB_ALTERNATE_NODE *alternate = generic->Interface->SelectedAlternate;
    PUSBD_INTERFACE_INFORMATION info = alternate->SavedInterfaceInformation;
    if (info == NULL) return STATUS_NO_SUCH_DEVICE;
    PUSBD_PIPE_INFORMATION in = NULL;
    PUSBD_PIPE_INFORMATION out = NULL;
    // The saved copy's NumberOfPipes is already bounded by its length.
    for (ULONG k = 0; k < info->NumberOfPipes && (in == NULL || out == NULL); ++k) {
        PUSBD_PIPE_INFORMATION pipe = &info->Pipes[k];
        if ((pipe->EndpointAddress & 0x80) != 0) {
            if (in == NULL || (in->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk)) in = pipe;
        } else if (out == NULL) {
            out = pipe;
        }
    }
    if (in == NULL || out == NULL) return STATUS_NO_SUCH_DEVICE;
    generic->InPipe = in;
    generic->OutPipe = out;
    generic->InterfaceInformation = info;
    generic->InterfaceDescriptor = alternate->InterfaceDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_CloseGenericInterface(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension->ClassInstance != NULL) ExFreePool(extension->ClassInstance);
    extension->ClassInstance = NULL;
    extension->BoundInterfaceClass = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_GetGenericInterfacePipes(PDEVICE_OBJECT device, VORNUSB_INTERFACE_PIPES *pipes) {
    VORNUSB_GENERIC_INSTANCE *generic = (VORNUSB_GENERIC_INSTANCE *)VORNUSB_ExtensionOf(device)->ClassInstance;
    pipes->InterfaceClassCode = 255;
    pipes->InterfaceInformation = generic != NULL ? generic->InterfaceInformation : NULL;
    pipes->InPipe = generic != NULL ? generic->InPipe : NULL;
    pipes->OutPipe = generic != NULL ? generic->OutPipe : NULL;
    return STATUS_SUCCESS;
}
