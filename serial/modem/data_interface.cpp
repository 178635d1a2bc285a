// The data interface of the modem function: its pipes as the bound class
// reports them, and at first open the alternate setting that carries the
// data endpoints with the reader's IN transfer buffer.
#include "serial/modem/modem_hooks.h"

#include "serial/receive/receive_path.h"

namespace {

BOOLEAN CarriesData(VORNUSB_ALTERNATE_NODE *alternate) {
    VORNUSB_ENDPOINT_NODE *head = alternate->Endpoints;
    for (VORNUSB_ENDPOINT_NODE *e = head; e != NULL; e = VORNUSB_NextInList(head, e)) {
        if (e->EndpointDescriptor == NULL) continue;
        const UCHAR type = e->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        if (type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS) return TRUE;
    }
    return FALSE;
}

VORNUSB_ALTERNATE_NODE *FirstDataAlternate(VORNUSB_INTERFACE_NODE *node) {
    VORNUSB_ALTERNATE_NODE *head = node != NULL ? node->Alternates : NULL;
    for (VORNUSB_ALTERNATE_NODE *a = head; a != NULL; a = VORNUSB_NextInList(head, a))
        if (CarriesData(a)) return a;
    return NULL;
}

void DropInTransferBuffer(VORNMODEM_SERIAL_STATE *state) {
    PUCHAR old = (PUCHAR)InterlockedExchangePointer((PVOID volatile *)&state->InTransferBuffer, NULL);
    if (old != NULL) ExFreePool(old);
}

}  // namespace

NTSTATUS VORNMODEM_FindModemDataPipes(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNUSB_INTERFACE_CLASS *bound = extension->BoundInterfaceClass;
    if (state == NULL || bound == NULL || bound->GetInterfacePipes == NULL) return STATUS_NO_SUCH_DEVICE;
    VORNUSB_INTERFACE_PIPES pipes;
    RtlZeroMemory(&pipes, sizeof pipes);
    bound->GetInterfacePipes(device, &pipes);
    if (pipes.InterfaceInformation == NULL) return STATUS_NO_SUCH_DEVICE;
    // A data interface without pipes is fine (its alternate setting 0 often
    // has none); half a pair is not.
    if ((pipes.InPipe == NULL) != (pipes.OutPipe == NULL)) return STATUS_NO_SUCH_DEVICE;
    state->DataInterfaceNumber = pipes.InterfaceInformation->InterfaceNumber;
    if (pipes.InPipe != NULL) {
        state->InPipe = pipes.InPipe;
        state->OutPipe = pipes.OutPipe;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_PrepareDataInterface(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (extension == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
    VORNCDC_FUNCTION *function = VORNMODEM_FunctionOf(state);
    VORNUSB_INTERFACE_NODE *data = VORNMODEM_DataInterfaceOf(function);
    VORNUSB_ALTERNATE_NODE *alternate = FirstDataAlternate(data);
    if (alternate == NULL) return STATUS_UNSUCCESSFUL;
    if (function->SubordinateCount > 1) state->ReaderFlags &= ~VORNMODEM_READER_RESET_BEFORE_START;
    NTSTATUS status = VORNUSB_SelectAlternateSetting(device, data->bInterfaceNumber, alternate->bAlternateSetting);
    if (NT_SUCCESS(status)) status = VORNMODEM_FindModemDataPipes(device);
    if (NT_SUCCESS(status) && (state->InPipe == NULL || state->OutPipe == NULL))
        status = VORNMODEM_FindModemDataPipes(device);
    if (!NT_SUCCESS(status)) {
        DropInTransferBuffer(state);
        return status;
    }
    // With both pipes known the reader's own preparation allocates the IN
    // transfer buffer; an interface without pipes has none.
    if (state->InPipe != NULL) return VORNMODEM_PrepareRxBuffer(device);
    DropInTransferBuffer(state);
    if (extension->PowerUpWhileOpen) state->ReaderFlags &= ~VORNMODEM_READER_RESET_BEFORE_START;
    return STATUS_SUCCESS;
}
