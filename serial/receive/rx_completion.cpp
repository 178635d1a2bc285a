// A data-IN transfer coming back: its data through the protocol's receive
// hook and the AT response filter into the receive engine, and the
// resubmission rule that keeps the reader running while the ring has room,
// resets the pipe after a stall or transaction error, and stops it on
// cancel, errors and a device gone.
#include "serial/receive/receive_path.h"

#include "serial/at/at_channel.h"

namespace {

// A USB status, also when it carries another state in its top bits.
BOOLEAN UsbdStatusIs(ULONG status, ULONG code) {
    return status == code || (status & 0x0FFFFFFFu) == (code & 0x0FFFFFFFu);
}

BOOLEAN IsResettable(ULONG urbStatus) {
    return UsbdStatusIs(urbStatus, (ULONG)USBD_STATUS_STALL_PID) || UsbdStatusIs(urbStatus, (ULONG)USBD_STATUS_XACT_ERROR);
}

BOOLEAN IsDeviceGone(ULONG urbStatus) {
    return UsbdStatusIs(urbStatus, (ULONG)USBD_STATUS_DEV_NOT_RESPONDING) ||
           UsbdStatusIs(urbStatus, (ULONG)USBD_STATUS_DEVICE_GONE);
}

ULONG FreeBytes(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const ULONG held = VORNMODEM_RingBytesHeld(state->RxRing);
    KeReleaseSpinLock(&state->StateLock, irql);
    return state->RingSize - held;
}

// Bulk packets received: a full last packet means more may follow it.
void CountPackets(VORNMODEM_SERIAL_STATE *state, ULONG length, ULONG packet) {
    ULONG received = (length + packet - 1) / packet;
    if (length % packet == 0) ++received;
    const ULONG requested = state->PacketsRequested;
    if (received < requested && ((requested - received) & 1) != 0 &&
        VORNMODEM_SystemVersionOf(state->Extension) == 1)
        state->ReaderFlags |= VORNMODEM_READER_RESET_BEFORE_START;
}

}  // namespace

NTSTATUS VORNMODEM_RxComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)extension->FunctionContext;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->DataArrived = TRUE;
    KeReleaseSpinLock(&state->StateLock, irql);
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *transfer = &state->DataInUrb->UrbBulkOrInterruptTransfer;
    const ULONG urbStatus = (ULONG)transfer->Hdr.Status;
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_ERROR(status) && status != STATUS_CANCELLED && UsbdStatusIs(urbStatus, (ULONG)USBD_STATUS_DATA_UNDERRUN))
        status = STATUS_SUCCESS;

    const USBD_PIPE_INFORMATION *pipe = state->InPipe;
    if (pipe == NULL) {
        VORNMODEM_ReleaseReader(state);
        return STATUS_SUCCESS;
    }
    ULONG freeBytes;
    if (NT_SUCCESS(status)) {
        PUCHAR data = (PUCHAR)transfer->TransferBuffer;
        // The stack's count is not believed past what was asked for.
        ULONG length = transfer->TransferBufferLength;
        if (length > state->RxRequested) length = state->RxRequested;
        const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
        if (protocol != NULL && protocol->RxData != NULL) {
            status = protocol->RxData(state, data, length, &data, &length, NULL);
        } else if (pipe->PipeType == UsbdPipeTypeInterrupt) {
            // An interrupt pipe's first byte is a status byte.
            if (length != 0) {
                ++data;
                --length;
            }
        } else if (pipe->MaximumPacketSize != 0) {
            CountPackets(state, length, pipe->MaximumPacketSize);
        }
        // A waiting AT command's echo and answer are not the application's.
        BOOLEAN consumed = FALSE;
        if (NT_SUCCESS(status) && state->AtFilterArmed && length != 0)
            VORNMODEM_FilterAtResponse(state, data, length, &consumed);
        freeBytes = NT_SUCCESS(status) && !consumed ? VORNMODEM_StoreRxData(state, data, length) : FreeBytes(state);
    } else {
        freeBytes = FreeBytes(state);
    }
    const BOOLEAN resettable = IsResettable(urbStatus);
    const BOOLEAN room = (NT_SUCCESS(status) || resettable) && freeBytes > 2u * pipe->MaximumPacketSize;
    state->LastInStatus = (NTSTATUS)urbStatus;
    if (resettable) state->ReaderFlags |= VORNMODEM_READER_RESET_BEFORE_START;
    if (status == STATUS_CANCELLED) {
        VORNMODEM_ReleaseReader(state);
        return STATUS_CANCELLED;
    }
    if (room && !extension->Gone) {
        VORNMODEM_SubmitClaimedRxUrb(extension);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    VORNMODEM_ReleaseReader(state);
    if (!extension->Gone && state->EnableCR3027 != 0 && IsDeviceGone(urbStatus))
        InterlockedOr((LONG *)&state->EnableSurpriseRemovalHeuristics, (LONG)VORNMODEM_SR_DEVICE_GONE);
    return STATUS_SUCCESS;
}
