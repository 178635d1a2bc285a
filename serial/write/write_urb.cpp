// Building a write chunk: the bulk-OUT request block, the protocol's own
// format or the byte-padding format, the zero-length packet, and the
// write IRP's next stack location that carries the block down.
#include "serial/write/write_path.h"

namespace {

// The four output bytes of one padded group: pad, pad, two data bytes.
constexpr ULONG kPaddedGroup = 4;
constexpr ULONG kPadsPerGroup = 2;

BOOLEAN ZeroLengthPacketsAllowed(const VORNMODEM_SERIAL_STATE *state) {
    return (state->EnableWriteHeuristics & VORNMODEM_WH_ZERO_LENGTH_PACKET) &&
           VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(state->Extension));
}

// Tested the way the packet size is a power of two.
BOOLEAN FillsWholePackets(const USBD_PIPE_INFORMATION *pipe, ULONG length) {
    return (length & ((ULONG)pipe->MaximumPacketSize - 1)) == 0;
}

void SetUpNextLocation(PIRP irp, PURB urb, VORNMODEM_SERIAL_STATE *state) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(irp, VORNMODEM_WriteUrbComplete, state, TRUE, TRUE, TRUE);
}

// Steps shared by both builders: the header, then the protocol's format or
// byte padding. *formatted tells whether one of them filled the block.
NTSTATUS BuildHeaderAndFormat(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PUCHAR data, ULONG length,
                              BOOLEAN *formatted) {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *bulk = &urb->UrbBulkOrInterruptTransfer;
    RtlZeroMemory(bulk, sizeof *bulk);
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    VORNMODEM_TX_FORMAT *format = protocol != NULL ? protocol->TxFormat : NULL;
    // Read once: a reader kill on another processor may clear it meanwhile.
    const USBD_PIPE_INFORMATION *pipe = state->OutPipe;
    if (pipe != NULL) {
        bulk->Hdr.Length = sizeof *bulk;
        bulk->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        bulk->PipeHandle = pipe->PipeHandle;
        bulk->TransferFlags = 0;
    } else if (format == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *formatted = TRUE;
    if (format != NULL) return format(state, irp, urb, data, length);
    if (state->PaddingOn) return VORNMODEM_PadWriteData(state, irp, urb, data, length);
    *formatted = FALSE;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VORNMODEM_BuildWriteUrb(PDEVICE_OBJECT device, PIRP irp, PURB urb, PUCHAR data, ULONG length) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    BOOLEAN formatted;
    NTSTATUS status = BuildHeaderAndFormat(state, irp, urb, data, length, &formatted);
    if (!NT_SUCCESS(status)) return status;
    if (!formatted) {
        const USBD_PIPE_INFORMATION *pipe = state->OutPipe;
        ULONG chunk = length < pipe->MaximumTransferSize ? length : pipe->MaximumTransferSize;
        if (chunk == length && FillsWholePackets(pipe, chunk)) {
            // The device sees the end of the write only in a short packet.
            if (ZeroLengthPacketsAllowed(state))
                state->ZeroLengthPending = TRUE;
            else if (state->EnableWriteHeuristics & VORNMODEM_WH_SHORT_LAST_PACKET)
                chunk -= 1;
        }
        urb->UrbBulkOrInterruptTransfer.TransferBuffer = data;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
    }
    SetUpNextLocation(irp, urb, state);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_BuildZeroLengthUrb(PDEVICE_OBJECT device, PIRP irp, PURB urb) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    BOOLEAN formatted;
    NTSTATUS status = BuildHeaderAndFormat(state, irp, urb, NULL, 0, &formatted);
    if (!NT_SUCCESS(status)) return status;
    if (!formatted) {
        urb->UrbBulkOrInterruptTransfer.TransferBuffer = NULL;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    state->ZeroLengthPending = FALSE;
    SetUpNextLocation(irp, urb, state);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_PadWriteData(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PUCHAR data, ULONG length) {
    (void)irp;
    const USBD_PIPE_INFORMATION *pipe = state->OutPipe;
    const ULONG maxTransfer = pipe != NULL ? pipe->MaximumTransferSize : 0;
    PUCHAR out = state->PaddingBuffer;
    ULONG taken = 0, produced = 0;
    if (maxTransfer > kPaddedGroup)
        produced = VORNMODEM_PadBytes(state->PadByte, out, VORNMODEM_PADDING_BUFFER_SIZE, data, length, &taken);
    state->PaddedDataBytes = taken;
    state->PaddedChunkLength = produced;
    const ULONG chunk = produced < maxTransfer ? produced : maxTransfer;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = out;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
    if (!state->ZeroLengthPending && ZeroLengthPacketsAllowed(state) && pipe != NULL && FillsWholePackets(pipe, chunk))
        state->ZeroLengthPending = TRUE;
    return STATUS_SUCCESS;
}

ULONG VORNMODEM_PadBytes(UCHAR padByte, PUCHAR out, ULONG room, const UCHAR *data, ULONG length, ULONG *taken) {
    ULONG produced = 0, used = 0;
    // A last single byte makes a group of three.
    while (used < length && room - produced >= (length - used >= 2 ? kPaddedGroup : kPaddedGroup - 1)) {
        out[produced++] = padByte;
        out[produced++] = padByte;
        out[produced++] = data[used++];
        if (used == length) break;
        out[produced++] = data[used++];
    }
    *taken = used;
    return produced;
}

// The output is built in groups of pad, pad, data, data, so the position of
// each untransferred byte says whether it was data. Counting runs of the pad
// value instead would miscount data bytes of that same value.
ULONG VORNMODEM_PaddedBytesSent(const VORNMODEM_SERIAL_STATE *state, ULONG transferred) {
    const ULONG produced = state->PaddedChunkLength;
    if (transferred >= produced) return state->PaddedDataBytes;
    ULONG unsent = 0;
    for (ULONG at = transferred; at < produced; ++at)
        if (at % kPaddedGroup >= kPadsPerGroup) ++unsent;
    return unsent < state->PaddedDataBytes ? state->PaddedDataBytes - unsent : 0;
}
