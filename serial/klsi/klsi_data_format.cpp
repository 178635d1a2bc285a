// The bridge's bulk framing: the receive transfer of two packets and its
// count prefix, and the transmit packets of a 16-bit count and up to 62
// data bytes, with the accounting of what a finished transfer carried.
#include "serial/klsi/klsi_protocol.h"

namespace {

USHORT Count(const UCHAR *packet) { return (USHORT)(packet[0] | (packet[1] << 8)); }

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

BOOLEAN VORNMODEM_KlsiBuildRxUrb(VORNMODEM_SERIAL_STATE *state, PURB urb) {
    const VORNMODEM_KLSI_CONTEXT *context = VORNMODEM_KlsiContextOf(state);
    const ULONG packet = state->InPipe != NULL ? state->InPipe->MaximumPacketSize : 0;
    // Without the buffer first open made, the reader's own buffer serves.
    if (context == NULL || packet == 0 || state->InTransferBuffer == NULL || context->RxBufferLength != 2 * packet)
        return FALSE;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = state->InTransferBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 2 * packet;
    state->PacketParity ^= 2;
    state->PacketsRequested = 2;
    return TRUE;
}

NTSTATUS VORNMODEM_KlsiParseRxData(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length, PUCHAR *outData,
                                   ULONG *outLength, PVOID reserved) {
    if (reserved != NULL) *(ULONG *)reserved = length;
    *outData = data;
    *outLength = 0;
    const ULONG packet = state->InPipe != NULL ? state->InPipe->MaximumPacketSize : 0;
    if (packet != 0) {
        ULONG packets = length / packet;
        if (length % packet == 0) ++packets;
        // An odd packet count short of what was asked for leaves the pipe
        // out of step with the device's packet toggle.
        if (packets < state->PacketsRequested && (packets & 1) != 0)
            state->ReaderFlags |= VORNMODEM_READER_RESET_BEFORE_START;
    }
    if (length == 0) return STATUS_SUCCESS;
    if (length >= VORNMODEM_KLSI_PACKET_HEADER && Count(data) <= length - VORNMODEM_KLSI_PACKET_HEADER) {
        *outData = data + VORNMODEM_KLSI_PACKET_HEADER;
        *outLength = Count(data);
        return STATUS_SUCCESS;
    }
    // A count the transfer does not hold: nothing of it is believed.
    state->ReaderFlags |= VORNMODEM_READER_RESET_BEFORE_START;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VORNMODEM_KlsiFormatTx(VORNMODEM_SERIAL_STATE *state, PIRP, PURB urb, PUCHAR data, ULONG length) {
    PUCHAR out = VORNMODEM_KlsiContextOf(state)->WorkBuffer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *bulk = &urb->UrbBulkOrInterruptTransfer;
    bulk->TransferBuffer = out;
    bulk->UrbLink = NULL;
    ULONG left = Min(length, VORNMODEM_KLSI_MAX_TX_DATA);
    ULONG packets = 0;
    while (left != 0) {
        const ULONG count = Min(left, VORNMODEM_KLSI_PACKET_DATA);
        PUCHAR packet = out + packets * VORNMODEM_KLSI_PACKET_SIZE;
        packet[0] = (UCHAR)count;
        packet[1] = 0;
        RtlCopyMemory(packet + VORNMODEM_KLSI_PACKET_HEADER, data, count);
        data += count;
        left -= count;
        ++packets;
    }
    bulk->TransferBufferLength = packets * VORNMODEM_KLSI_PACKET_SIZE;
    return STATUS_SUCCESS;
}

void VORNMODEM_KlsiCountTx(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb) {
    ULONG_PTR carried = 0;
    for (PURB link = urb; link != NULL; link = link->UrbBulkOrInterruptTransfer.UrbLink) {
        const struct _URB_BULK_OR_INTERRUPT_TRANSFER *bulk = &link->UrbBulkOrInterruptTransfer;
        state->LastWriteUrbStatus = (ULONG)bulk->Hdr.Status;
        const UCHAR *packet = (const UCHAR *)bulk->TransferBuffer;
        ULONG transferred = bulk->TransferBufferLength;
        if (packet == NULL) transferred = 0;
        // The buffer is the work buffer: a stack that reports more than it
        // holds is not believed.
        if (transferred > VORNMODEM_KLSI_WORK_BUFFER_SIZE) transferred = VORNMODEM_KLSI_WORK_BUFFER_SIZE;
        for (; transferred >= VORNMODEM_KLSI_PACKET_SIZE; transferred -= VORNMODEM_KLSI_PACKET_SIZE) {
            carried += Min(Count(packet), VORNMODEM_KLSI_PACKET_DATA);
            packet += VORNMODEM_KLSI_PACKET_SIZE;
        }
        if (transferred > VORNMODEM_KLSI_PACKET_HEADER)
            carried += Min(transferred - VORNMODEM_KLSI_PACKET_HEADER, Count(packet));
        if (!USBD_SUCCESS(bulk->Hdr.Status)) break;
    }
    irp->IoStatus.Information = carried;
}
