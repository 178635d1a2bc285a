// How a KLSI bridge is recognised and bound: the match on the interface's
// class, subclass and endpoints (the KlsiProtocol setting can turn it off),
// the protocol context made at bind and freed at unbind, and the protocol
// descriptor the match entry carries.
#include "serial/klsi/klsi_protocol.h"

#include "serial/receive/receive_path.h"

namespace {

BOOLEAN IsVendorOrNone(UCHAR code) { return code == 0x00 || code == 0xFF; }

}  // namespace

NTSTATUS VORNMODEM_KlsiMatchInterface(VORNUSB_DEVICE_EXTENSION *extension, const VORNUSB_INTERFACE_MATCH_ENTRY *,
                                      VORNUSB_ALTERNATE_NODE *alternate) {
    if (alternate != NULL) {
        const USB_INTERFACE_DESCRIPTOR *d = alternate->InterfaceDescriptor;
        if (d == NULL || alternate->bNumEndpoints < 3 || !IsVendorOrNone(d->bInterfaceClass) ||
            !IsVendorOrNone(d->bInterfaceSubClass))
            return STATUS_UNSUCCESSFUL;
    }
    const VORNMODEM_SERIAL_STATE *state =
        extension != NULL ? (const VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
    if (state != NULL && state->Settings != NULL) {
        const VORNUSB_SETTING_VALUE &setting = state->Settings[VORNMODEM_SETTING_KLSI_PROTOCOL];
        if (setting.Found && setting.Value != 1) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_KlsiBindInterface(VORNUSB_DEVICE_EXTENSION *extension, const VORNUSB_INTERFACE_MATCH_ENTRY *,
                                     VORNUSB_ALTERNATE_NODE *alternate) {
    VORNMODEM_SERIAL_STATE *state =
        extension != NULL ? (VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
    if (alternate == NULL || alternate->InterfaceDescriptor == NULL || state == NULL) return STATUS_UNSUCCESSFUL;
    // Everything is made before anything is replaced, so a failure leaves
    // the port as it was.
    PURB writeUrb = VORNMODEM_AllocateUrb();
    VORNMODEM_KLSI_CONTEXT *context = (VORNMODEM_KLSI_CONTEXT *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNMODEM_KLSI_CONTEXT), VORNUSB_TAG_GENERAL);
    PUCHAR work = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, VORNMODEM_KLSI_WORK_BUFFER_SIZE, VORNUSB_TAG_GENERAL);
    if (writeUrb == NULL || context == NULL || work == NULL) {
        if (writeUrb != NULL) ExFreePool(writeUrb);
        if (context != NULL) ExFreePool(context);
        if (work != NULL) ExFreePool(work);
        VORNMODEM_KlsiUnbindInterface(extension);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (state->WriteUrb != NULL) ExFreePool(state->WriteUrb);
    state->WriteUrb = writeUrb;
    RtlZeroMemory(context, sizeof *context);
    RtlZeroMemory(work, VORNMODEM_KLSI_WORK_BUFFER_SIZE);
    context->WorkBuffer = work;
    context->Alternate = alternate;
    context->ProtocolByte = alternate->InterfaceDescriptor->bInterfaceProtocol;
    context->Chip = VORNMODEM_KlsiChipFor(context->ProtocolByte);
    if (state->Settings != NULL) {
        context->StrictHandflow = VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_STRICT_SET_HANDFLOW) != 0;
        context->SuppressFlowRequest =
            VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_SUPPRESS_SET_FLOW_CONTROL) != 0;
    }
    VORNMODEM_KlsiUnbindInterface(extension);
    state->ProtocolContext = context;
    return STATUS_SUCCESS;
}

void VORNMODEM_KlsiUnbindInterface(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNMODEM_SERIAL_STATE *state =
        extension != NULL ? (VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
    if (state == NULL || state->ProtocolContext == NULL) return;
    VORNMODEM_KLSI_CONTEXT *context = VORNMODEM_KlsiContextOf(state);
    if (context->WorkBuffer != NULL) ExFreePool(context->WorkBuffer);
    ExFreePool(context);
    state->ProtocolContext = NULL;
}

const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_KlsiProtocol = {
    VORNMODEM_PROTOCOL_MARKER,
    &VORNMODEM_KlsiIoctlTable,
    VORNMODEM_IOCTL_COUNT,
    NULL,  // no extension record
    VORNMODEM_KlsiInitPort,
    NULL,  // PortStop
    VORNMODEM_KlsiOpenPort,
    VORNMODEM_KlsiClosePort,
    VORNMODEM_KlsiBuildRxUrb,
    VORNMODEM_KlsiParseRxData,
    VORNUSB_NoOpSuccess,
    VORNMODEM_KlsiFormatTx,
    VORNMODEM_KlsiCountTx,
    VORNMODEM_FindDataPipes,
    VORNMODEM_PrepareRxBuffer,
    VORNMODEM_StartRxIrp,
    VORNMODEM_CheckRxSpace,
    VORNMODEM_RestartRxIrp,
    VORNMODEM_KillRxIrp,
    NULL,  // SendAtCmd
};
