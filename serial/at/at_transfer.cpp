// The AT command's bulk-OUT transfer: built in the format the write path
// uses (the protocol's transmit hook, byte padding, or plain bytes) on its
// own IRP and request block, sent with the response filter already armed,
// and its completion, which resets a stalled pipe and signals the caller,
// who frees the request.
#include "serial/at/at_channel.h"

#include "serial/write/write_path.h"

namespace {

// Armed before the transfer goes down: an echo or answer can come back
// before IoCallDriver returns. Refused once the device is gone, whose
// removal no longer ends the wait.
BOOLEAN Arm(VORNMODEM_SERIAL_STATE *state, BOOLEAN armed) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const BOOLEAN done = !armed || !state->Removed;
    if (done) state->AtFilterArmed = armed;
    KeReleaseSpinLock(&state->StateLock, irql);
    return done;
}

}  // namespace

NTSTATUS VORNMODEM_SubmitAtCmd(VORNMODEM_SERIAL_STATE *state, ULONG length) {
    PDEVICE_OBJECT lower = state->Extension->LowerDeviceObject;
    state->AtCommandIrp = VORNMODEM_AllocateOwnIrp(lower);
    state->AtCommandUrb = VORNMODEM_AllocateUrb();
    if (state->AtCommandIrp == NULL || state->AtCommandUrb == NULL) {
        VORNMODEM_FreeAtCmdRequest(state);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIRP irp = state->AtCommandIrp;
    PURB urb = state->AtCommandUrb;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *bulk = &urb->UrbBulkOrInterruptTransfer;
    const USBD_PIPE_INFORMATION *pipe = state->OutPipe;
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    VORNMODEM_TX_FORMAT *format = protocol != NULL ? protocol->TxFormat : NULL;
    if (pipe == NULL && format == NULL) {
        VORNMODEM_FreeAtCmdRequest(state);
        return STATUS_UNSUCCESSFUL;
    }
    if (pipe != NULL) {
        bulk->Hdr.Length = sizeof *bulk;
        bulk->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        bulk->PipeHandle = pipe->PipeHandle;
        bulk->TransferFlags = 0;
    }
    if (!Arm(state, TRUE)) {
        VORNMODEM_FreeAtCmdRequest(state);
        return STATUS_DELETE_PENDING;
    }
    PUCHAR command = state->AtCommandBuffer;
    if (format != NULL) {
        NTSTATUS status = format(state, irp, urb, command, length);
        // The protocol sent the transfer itself.
        if (status == STATUS_MORE_PROCESSING_REQUIRED) return STATUS_PENDING;
        if (!NT_SUCCESS(status)) {
            Arm(state, FALSE);
            VORNMODEM_FreeAtCmdRequest(state);
            return status;
        }
    } else {
        PUCHAR data = command;
        ULONG bytes = length;
        if (state->PaddingOn) {
            // The padded form goes behind the command in the same buffer.
            data = command + length;
            ULONG taken;
            bytes = VORNMODEM_PadBytes(state->PadByte, data, VORNMODEM_PaddedLength(length), command, length, &taken);
        }
        bulk->TransferBuffer = data;
        bulk->TransferBufferLength = bytes < pipe->MaximumTransferSize ? bytes : pipe->MaximumTransferSize;
    }
    VORNMODEM_PrepareOwnIrp(state, irp, urb, VORNMODEM_AtCmdSendComplete, state);
    NTSTATUS status = IoCallDriver(lower, irp);
    // A failure came back through the completion.
    if (!NT_SUCCESS(status)) {
        Arm(state, FALSE);
        VORNMODEM_FreeAtCmdRequest(state);
        return status;
    }
    return STATUS_SUCCESS;
}

void VORNMODEM_FreeAtCmdRequest(VORNMODEM_SERIAL_STATE *state) {
    PIRP irp = state->AtCommandIrp;
    PURB urb = state->AtCommandUrb;
    state->AtCommandIrp = NULL;
    state->AtCommandUrb = NULL;
    if (urb != NULL) ExFreePool(urb);
    if (irp != NULL) ExFreePool(irp);
}

// The driver's own IRP: it never completes past this routine.
NTSTATUS VORNMODEM_AtCmdSendComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    if (irp != state->AtCommandIrp) return STATUS_MORE_PROCESSING_REQUIRED;
    const ULONG urbStatus = (ULONG)state->AtCommandUrb->UrbHeader.Status;
    if (NT_ERROR(irp->IoStatus.Status) && VORNMODEM_IsStallClassUrbStatus(urbStatus) && state->OutPipe != NULL)
        VORNMODEM_ResetWritePipeAlone(state->Extension);
    // The caller frees the IRP and the command buffer from here on; until
    // then it may still cancel the IRP.
    KeSetEvent(&state->AtTransmitDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
