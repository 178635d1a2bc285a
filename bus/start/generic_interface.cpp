// The bus driver's variant of the generic interface class: it binds the
// first alternate setting it is offered whatever its endpoints, and keeps
// the interface's class for the pipes it reports.
#include "bus/start/start_commands.h"

// Binds an interface for the bus device and reports its pipes through a class table. Open selects
// the configuration, then the alternate setting, and hands back a zeroed instance. Start and the
// pipe getter both read that instance from the extension's ClassInstance: start stores one IN and
// one OUT pipe in it, and the getter copies them out. Pipes asked for between open and start are
// therefore null.
const VORNUSB_INTERFACE_CLASS VORNBUS_GenericInterfaceClass = {
    VORNUSB_INTERFACE_CLASS_TAG,   0, -1, -1, VORNUSB_ClassNotSupported, VORNBUS_OpenGenericInterface,
    VORNBUS_StartGenericInterface, VORNUSB_CloseGenericInterface,        VORNBUS_GetGenericInterfacePipes,
};

NTSTATUS VORNBUS_MatchAnyInterface(VORNUSB_DEVICE_EXTENSION *extension, const VORNUSB_INTERFACE_MATCH_ENTRY *entry,
                                   VORNUSB_ALTERNATE_NODE *alternate) {
    UNREFERENCED_PARAMETER(extension);
    UNREFERENCED_PARAMETER(entry);
    UNREFERENCED_PARAMETER(alternate);
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_OpenGenericInterface(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, PVOID *instance) {
    if (alternate == NULL || alternate->Interface == NULL || alternate->InterfaceDescriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    VORNUSB_INTERFACE_NODE *interfaceNode = alternate->Interface;
    // The configuration has to come first, since USB lets an alternate setting be chosen only on a
    // configured device.
    NTSTATUS status = VORNUSB_SelectConfigurationByDescriptor(device, interfaceNode->Configuration->Descriptor);
    if (!NT_SUCCESS(status)) return status;
    status = VORNUSB_SelectAlternateSetting(device, interfaceNode->bInterfaceNumber, alternate->bAlternateSetting);
    if (!NT_SUCCESS(status)) return status;
    // Allocated after both selections, so their early returns have nothing to free, and *instance
    // is written only on success. Generic is the first member, so the pointer also serves as a
    // plain VORNUSB_GENERIC_INSTANCE.
    VORNBUS_GENERIC_INSTANCE *generic = (VORNBUS_GENERIC_INSTANCE *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNBUS_GENERIC_INSTANCE), VORNUSB_TAG_GENERAL);
    if (generic == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(generic, sizeof *generic);
    generic->Generic.DeviceObject = device;
    generic->Generic.Interface = interfaceNode;
    generic->InterfaceClass = alternate->InterfaceDescriptor->bInterfaceClass;
    *instance = generic;
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_StartGenericInterface(PDEVICE_OBJECT device) {
    VORNBUS_GENERIC_INSTANCE *generic = (VORNBUS_GENERIC_INSTANCE *)VORNUSB_ExtensionOf(device)->ClassInstance;
    // Nothing opened or selected counts as success, and the stored pipes stay as they are.
    if (generic == NULL || generic->Generic.Interface->SelectedAlternate == NULL) return STATUS_SUCCESS;
    VORNUSB_ALTERNATE_NODE *alternate = generic->Generic.Interface->SelectedAlternate;
    PUSBD_INTERFACE_INFORMATION info = alternate->SavedInterfaceInformation;
    if (info == NULL) return STATUS_SUCCESS;
    PUSBD_PIPE_INFORMATION in = NULL;
    PUSBD_PIPE_INFORMATION out = NULL;
    // The saved copy's NumberOfPipes is already bounded by its length.
    for (ULONG k = 0; k < info->NumberOfPipes && (in == NULL || out == NULL); ++k) {
        PUSBD_PIPE_INFORMATION pipe = &info->Pipes[k];
        if ((pipe->EndpointAddress & 0x80) != 0) {
            // A bulk IN pipe replaces an interrupt one found earlier: with interrupt 0x81, bulk
            // 0x82 and OUT 0x03, in ends as 0x82. The swap can happen only while out is still
            // null, because the loop ends once both are set.
            if (in == NULL || (in->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk)) in = pipe;
        } else if (out == NULL) {
            out = pipe;
        }
    }
    generic->Generic.InPipe = in;
    generic->Generic.OutPipe = out;
    generic->Generic.InterfaceInformation = info;
    generic->Generic.InterfaceDescriptor = alternate->InterfaceDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_GetGenericInterfacePipes(PDEVICE_OBJECT device, VORNUSB_INTERFACE_PIPES *pipes) {
    VORNBUS_GENERIC_INSTANCE *generic = (VORNBUS_GENERIC_INSTANCE *)VORNUSB_ExtensionOf(device)->ClassInstance;
    // 255 is also the USB code for a vendor-specific interface, so this value alone does not prove
    // that there is no instance.
    pipes->InterfaceClassCode = generic != NULL ? generic->InterfaceClass : 255;
    pipes->InterfaceInformation = generic != NULL ? generic->Generic.InterfaceInformation : NULL;
    pipes->InPipe = generic != NULL ? generic->Generic.InPipe : NULL;
    pipes->OutPipe = generic != NULL ? generic->Generic.OutPipe : NULL;
    return STATUS_SUCCESS;
}
