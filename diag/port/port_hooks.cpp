// The diagnostic port's hooks: the init at start and at every return to D0,
// the first-open choice of the data interface's alternate setting with its
// pipes and IN buffer, and the last close that puts the data interface back
// to alternate setting 0. Nothing about the line is sent to the device.
#include "diag/diag.h"

#include "serial/dispatch/serial_dispatch.h"
#include "serial/receive/receive_path.h"

namespace {

const char kPortIdentity[] = VORNDIAG_PORT_IDENTITY;
static_assert(sizeof kPortIdentity == VORNDIAG_PORT_IDENTITY_LENGTH, "identity with its terminator");

const VORNDIAG_FUNCTION_RECORD *RecordOf(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    return extension != NULL ? (const VORNDIAG_FUNCTION_RECORD *)extension->ClassInstance : NULL;
}

BOOLEAN HasDataEndpoint(VORNUSB_ALTERNATE_NODE *alternate) {
    for (VORNUSB_ENDPOINT_NODE *e = alternate->Endpoints; e != NULL; e = VORNUSB_NextInList(alternate->Endpoints, e)) {
        if (e->EndpointDescriptor == NULL) continue;
        const UCHAR type = e->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        if (type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS) return TRUE;
    }
    return FALSE;
}

void ReplaceInBuffer(VORNMODEM_SERIAL_STATE *state, PUCHAR buffer) {
    PUCHAR old = (PUCHAR)InterlockedExchangePointer((PVOID volatile *)&state->InTransferBuffer, buffer);
    if (old != NULL) ExFreePool(old);
}

}  // namespace

NTSTATUS VORNDIAG_InitPort(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_SUCCESS;
    const BOOLEAN privateRequests = VORNMODEM_PrivateRequestsEnabled(state);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (privateRequests) {
        state->PortIdentity = (PUCHAR)kPortIdentity;
        state->PortIdentityLength = VORNDIAG_PORT_IDENTITY_LENGTH;
        // A removal wait stored before a power-down must still be completed
        // at removal; only a flag without a request is stale.
        if (state->RemovalWaitIrp == NULL) state->RemovalWaitPending = FALSE;
    }
    // CTS and DSR are on from the first request on.
    const ULONG lines = (state->ModemControl & (VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS)) |
                        VORNMODEM_MSR_CTS | VORNMODEM_MSR_DSR;
    state->ModemControl = lines;
    state->ModemStatus = (UCHAR)lines;
    KeReleaseSpinLock(&state->StateLock, irql);
    state->ProtocolContext = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS VORNDIAG_SelectDataAltSetting(PDEVICE_OBJECT device) {
    const VORNDIAG_FUNCTION_RECORD *record = RecordOf(device);
    VORNUSB_INTERFACE_NODE *data = VORNDIAG_DataInterface(record);
    if (data == NULL) return STATUS_UNSUCCESSFUL;
    for (VORNUSB_ALTERNATE_NODE *a = data->Alternates; a != NULL; a = VORNUSB_NextInList(data->Alternates, a)) {
        if (!HasDataEndpoint(a)) continue;
        VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
        if (record->SubordinateCount > 1 && state != NULL)
            state->ReaderFlags &= ~VORNMODEM_READER_RESET_BEFORE_START;
        return VORNUSB_SelectAlternateSetting(device, data->bInterfaceNumber, a->bAlternateSetting);
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VORNDIAG_PrepareDataInterface(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = VORNDIAG_SelectDataAltSetting(device);
    if (NT_SUCCESS(status)) {
        status = VORNMODEM_FindDataPipes(device);
        if (state->InPipe == NULL || state->OutPipe == NULL) status = VORNMODEM_FindDataPipes(device);
    }
    if (!NT_SUCCESS(status) || state->InPipe == NULL) {
        ReplaceInBuffer(state, NULL);
        return status;
    }
    // The packet size comes from the device's endpoint descriptor.
    const ULONG size = state->InPipe->MaximumPacketSize;
    if (size == 0) return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    ReplaceInBuffer(state, buffer);
    return STATUS_SUCCESS;
}

void VORNDIAG_ClosePort(PDEVICE_OBJECT device, ULONG reserved) {
    (void)reserved;
    VORNUSB_INTERFACE_NODE *data = VORNDIAG_DataInterface(RecordOf(device));
    // The slot has no result to give; a failed select leaves the setting
    // for the next first open to replace.
    if (data != NULL) VORNUSB_SelectAlternateSetting(device, data->bInterfaceNumber, 0);
}
