// The first-open and last-close sequences.
#include "serial/dispatch/port_sequences.h"

namespace {

NTSTATUS Hook(VORNMODEM_PORT_HOOK *hook, PDEVICE_OBJECT device) {
    return hook != NULL ? hook(device) : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VORNMODEM_OpenPortSequence(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    if (protocol == NULL) return STATUS_NO_SUCH_DEVICE;
    state->ReaderFlags |= VORNMODEM_READER_RESET_BEFORE_START;
    NTSTATUS status = Hook(protocol->PrepareRx, device);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN opened = FALSE;
    if (!state->ReaderAfterOpen) status = Hook(protocol->StartRxIrp, device);
    if (NT_SUCCESS(status)) {
        status = protocol->PortOpen != NULL ? protocol->PortOpen(device, 0) : STATUS_SUCCESS;
        opened = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && state->ReaderAfterOpen) status = Hook(protocol->StartRxIrp, device);
    if (!NT_SUCCESS(status)) {
        // PrepareRx succeeded, so the reader may hold its buffers or an IRP.
        if (protocol->KillRxIrp != NULL) protocol->KillRxIrp(device);
        if (opened && protocol->PortClose != NULL) protocol->PortClose(device, 0);
    }
    return status;
}

void VORNMODEM_ClosePortSequence(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    if (protocol == NULL) return;
    if (protocol->KillRxIrp != NULL) protocol->KillRxIrp(device);
    if (protocol->PortClose != NULL) protocol->PortClose(device, 0);
}
