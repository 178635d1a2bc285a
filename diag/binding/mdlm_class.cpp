// The MDLM interface class: the probe that binds a communication interface
// of the mobile direct line model carrying this build's MDLM identifier, its
// release, and the data pipes of the interface whose alternate setting the
// port selects.
#include "diag/diag.h"

namespace {

// The device's descriptors are checked before anything behind them is read:
// the walker returns only descriptors inside the copy's wTotalLength, and a
// descriptor too short to hold the identifier is refused.
BOOLEAN CarriesIdentifier(VORNUSB_ALTERNATE_NODE *alternate, const UCHAR *identifier) {
    PUSB_CONFIGURATION_DESCRIPTOR copy = alternate->Interface->Configuration->Descriptor;
    const UCHAR *mdlm = (const UCHAR *)VORNUSB_FindClassDescriptor(copy, alternate->InterfaceDescriptor,
                                                                   USB_CDC_CS_INTERFACE, VORNDIAG_MDLM_SUBTYPE);
    if (mdlm == NULL || mdlm[0] < VORNDIAG_MDLM_DESCRIPTOR_MIN) return FALSE;
    return RtlCompareMemory(mdlm + VORNDIAG_MDLM_GUID_OFFSET, identifier, 16) == 16;
}

// The first endpoint of `alternate` of the given type and direction.
PUSBD_PIPE_INFORMATION FirstPipe(VORNUSB_ALTERNATE_NODE *alternate, UCHAR type, BOOLEAN in) {
    for (VORNUSB_ENDPOINT_NODE *e = alternate->Endpoints; e != NULL; e = VORNUSB_NextInList(alternate->Endpoints, e)) {
        const PUSB_ENDPOINT_DESCRIPTOR d = e->EndpointDescriptor;
        if (d == NULL || e->PipeInformation == NULL) continue;
        if ((d->bmAttributes & USB_ENDPOINT_TYPE_MASK) != type) continue;
        if (((d->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) == (in != FALSE)) return e->PipeInformation;
    }
    return NULL;
}

}  // namespace

const VORNUSB_INTERFACE_CLASS VORNDIAG_InterfaceClass = {
    VORNUSB_INTERFACE_CLASS_TAG, 2,
    VORNDIAG_MDLM_SUBCLASS,      -1,
    VORNUSB_ClassNotSupported,   VORNDIAG_ProbeFunction,
    VORNUSB_NoOpSuccess,  // StartInterface: nothing to start
    VORNDIAG_ReleaseFunction,    VORNDIAG_QueryFunctionPipes};

const VORNUSB_INTERFACE_MATCH_ENTRY VORNDIAG_InterfaceMatchTable[2] = {
    {&VORNDIAG_InterfaceClass, &VORNDIAG_Protocol, NULL, NULL, NULL, {0, 0, 0}},
    {NULL, NULL, NULL, NULL, NULL, {0, 0, 0}},
};

const UCHAR *VORNDIAG_BuildMdlmIdentifier(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || extension->Descriptor == NULL || extension->Descriptor->DriverInfo == NULL) return NULL;
    return CONTAINING_RECORD(extension->Descriptor->DriverInfo, VORNDIAG_DRIVER_INFO, Info)->MdlmIdentifier;
}

NTSTATUS VORNDIAG_ProbeFunction(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, PVOID *record) {
    if (alternate == NULL || alternate->InterfaceDescriptor == NULL || record == NULL) return STATUS_INVALID_PARAMETER;
    *record = NULL;
    if (alternate->InterfaceDescriptor->bInterfaceSubClass != VORNDIAG_MDLM_SUBCLASS) return STATUS_UNSUCCESSFUL;
    const UCHAR *identifier = VORNDIAG_BuildMdlmIdentifier(device);
    if (identifier == NULL || !CarriesIdentifier(alternate, identifier)) return STATUS_UNSUCCESSFUL;
    VORNDIAG_FUNCTION_RECORD *function = (VORNDIAG_FUNCTION_RECORD *)ExAllocatePoolWithTag(
        NonPagedPool, VORNCDC_SHORT_FUNCTION_SIZE, VORNUSB_TAG_GENERAL);
    if (function == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(function, VORNCDC_SHORT_FUNCTION_SIZE);
    // Not strict: a function without a Union is its own data interface.
    NTSTATUS status = VORNUSB_BindCdcUnion(device, alternate, function, FALSE);
    if (!NT_SUCCESS(status)) {
        ExFreePool(function);
        return status;
    }
    *record = function;
    return STATUS_SUCCESS;
}

NTSTATUS VORNDIAG_ReleaseFunction(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    PVOID record = extension->ClassInstance;
    extension->ClassInstance = NULL;
    if (record != NULL) ExFreePool(record);
    return STATUS_SUCCESS;
}

VORNUSB_INTERFACE_NODE *VORNDIAG_DataInterface(const VORNDIAG_FUNCTION_RECORD *record) {
    if (record == NULL) return NULL;
    return record->SubordinateCount != 0 ? record->Subordinates[0] : record->ControlInterface;
}

// The pipes come from the interface the port selects its alternate setting
// on, and only a bulk endpoint is a data pipe: the communication interface's
// interrupt endpoint is not.
NTSTATUS VORNDIAG_QueryFunctionPipes(PDEVICE_OBJECT device, VORNUSB_INTERFACE_PIPES *pipes) {
    if (pipes == NULL) return STATUS_SUCCESS;
    RtlZeroMemory(pipes, sizeof *pipes);
    pipes->InterfaceClassCode = 2;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    const VORNDIAG_FUNCTION_RECORD *record =
        extension != NULL ? (const VORNDIAG_FUNCTION_RECORD *)extension->ClassInstance : NULL;
    VORNUSB_INTERFACE_NODE *data = VORNDIAG_DataInterface(record);
    if (data == NULL || data->SelectedAlternate == NULL) return STATUS_SUCCESS;
    VORNUSB_ALTERNATE_NODE *alternate = data->SelectedAlternate;
    pipes->InterfaceInformation = alternate->SavedInterfaceInformation;
    pipes->InPipe = FirstPipe(alternate, USB_ENDPOINT_TYPE_BULK, TRUE);
    pipes->OutPipe = FirstPipe(alternate, USB_ENDPOINT_TYPE_BULK, FALSE);
    return STATUS_SUCCESS;
}
