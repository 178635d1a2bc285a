// A chunk coming back: the stall check that resets the pipe first, the
// accounting of the bytes it carried, the next chunk or the end of the
// write; and the write's DPCs, which finish it exactly once with the
// write total time-out.
#include "serial/write/write_path.h"

namespace {

BOOLEAN IsCurrentWrite(VORNMODEM_SERIAL_STATE *state, PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN current = irp != NULL && irp == state->CurrentWriteIrp;
    IoReleaseCancelSpinLock(irql);
    return current;
}

BOOLEAN NeedsPipeReset(VORNMODEM_SERIAL_STATE *state, NTSTATUS status, ULONG urbStatus) {
    return NT_ERROR(status) && status != STATUS_CANCELLED && VORNMODEM_IsStallClassUrbStatus(urbStatus) &&
           status != STATUS_DEVICE_DATA_ERROR && status != STATUS_DEVICE_NOT_CONNECTED && state->OutPipe != NULL;
}

// Data bytes the chunk carried, as the protocol, the padding or the block
// itself tells.
ULONG BytesCarried(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, ULONG transferred) {
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    if (protocol != NULL && protocol->TxComplete != NULL) {
        protocol->TxComplete(state, irp, urb);
        return (ULONG)irp->IoStatus.Information;
    }
    if (state->PaddingOn) return VORNMODEM_PaddedBytesSent(state, transferred);
    return transferred;
}

// The write is over: report what was written and let the DPC finish it.
void FinishWrite(VORNMODEM_SERIAL_STATE *state, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = (ULONG_PTR)(state->WriteData - (PUCHAR)irp->AssociatedIrp.SystemBuffer);
    KeInsertQueueDpc(&state->WriteCompleteDpc, NULL, NULL);
}

void FinishCurrent(VORNMODEM_SERIAL_STATE *state, KIRQL cancelIrql, ULONG references, PKTIMER totalTimer) {
    PIRP irp = state->CurrentWriteIrp;
    VORNMODEM_TryToCompleteCurrent(state, NULL, cancelIrql, irp->IoStatus.Status, &state->CurrentWriteIrp,
                                   &state->WriteQueue, NULL, totalTimer, VORNMODEM_StartWrite,
                                   VORNMODEM_GetNextWrite, references);
}

// The current write with the cancel spin lock held, or NULL with it released.
PIRP LockCurrentWrite(VORNMODEM_SERIAL_STATE *state, KIRQL *irql) {
    IoAcquireCancelSpinLock(irql);
    PIRP irp = state->CurrentWriteIrp;
    if (irp == NULL) IoReleaseCancelSpinLock(*irql);
    return irp;
}

}  // namespace

BOOLEAN VORNMODEM_IsStallClassUrbStatus(ULONG urbStatus) {
    return USBD_HALTED(urbStatus) || urbStatus == (ULONG)USBD_STATUS_STALL_PID ||
           (urbStatus & 0x0FFFFFFFu) == ((ULONG)USBD_STATUS_STALL_PID & 0x0FFFFFFFu);
}

NTSTATUS VORNMODEM_WriteUrbComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    if (!IsCurrentWrite(state, irp)) return STATUS_MORE_PROCESSING_REQUIRED;
    const ULONG urbStatus = (ULONG)state->WriteUrb->UrbHeader.Status;
    state->LastWriteUrbStatus = urbStatus;
    if (NeedsPipeReset(state, irp->IoStatus.Status, urbStatus)) {
        BOOLEAN completionRuns;
        VORNMODEM_RequestWritePipeReset(state->Extension, &completionRuns);
        // The reset's completion goes on with the write. A reset refused at
        // once has no completion, so the write goes on here.
        if (completionRuns) return STATUS_MORE_PROCESSING_REQUIRED;
    }
    VORNMODEM_ProcessWriteCompletion(device, irp, state);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VORNMODEM_ProcessWriteCompletion(PDEVICE_OBJECT device, PIRP irp, VORNMODEM_SERIAL_STATE *state) {
    if (!IsCurrentWrite(state, irp)) return;
    PURB urb = state->WriteUrb;
    NTSTATUS status = irp->IoStatus.Status;
    ULONG transferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if ((irp->Cancel || status == STATUS_CANCELLED) && state->WriteTimedOut) {
        status = STATUS_TIMEOUT;
        if (USBD_PENDING(urb->UrbHeader.Status) && transferred != 0) transferred = 0;
    }
    IoReleaseCancelSpinLock(irql);
    const ULONG count = BytesCarried(state, irp, urb, transferred);
    irp->IoStatus.Information = count;

    IoAcquireCancelSpinLock(&irql);
    state->LastWriteUrbStatus = 0;
    // A count above what was left is not believed beyond it.
    const ULONG sent = count > state->WriteRemaining ? state->WriteRemaining : count;
    state->WriteData += sent;
    state->PerfStats.TransmittedCount += sent;
    state->WriteRemaining -= sent;
    if (status >= 0 && state->WriteRemaining == 0) status = STATUS_SUCCESS;
    const BOOLEAN more = status >= 0 && status != STATUS_TIMEOUT &&
                         (state->WriteRemaining != 0 || state->ZeroLengthPending);
    IoReleaseCancelSpinLock(irql);

    if (more) {
        const NTSTATUS built = state->ZeroLengthPending
                                   ? VORNMODEM_BuildZeroLengthUrb(device, irp, urb)
                                   : VORNMODEM_BuildWriteUrb(device, irp, urb, state->WriteData, state->WriteRemaining);
        if (built == STATUS_MORE_PROCESSING_REQUIRED) return;
        if (NT_SUCCESS(built)) {
            IoCallDriver(state->Extension->LowerDeviceObject, irp);
            return;
        }
        status = built;
    }
    FinishWrite(state, irp, status);
}

void VORNMODEM_WriteCompleteDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    KIRQL irql;
    if (LockCurrentWrite(state, &irql) == NULL) return;
    // A time-out DPC that already ran keeps its reference until it is done
    // with the IRP and drops it itself.
    FinishCurrent(state, irql, VORNMODEM_REF_LOWER, &state->WriteTotalTimer);
}

void VORNMODEM_WriteTimeoutDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    KIRQL irql;
    PIRP irp = LockCurrentWrite(state, &irql);
    if (irp == NULL) return;
    if (state->WriteRemaining != 0) {
        // The stack ends the transfer, and its completion reports
        // STATUS_TIMEOUT with what was sent. The timer's reference keeps the
        // IRP from being completed and freed before IoCancelIrp is done.
        state->WriteTimedOut = TRUE;
        IoReleaseCancelSpinLock(irql);
        IoCancelIrp(irp);
        IoAcquireCancelSpinLock(&irql);
    }
    // While a chunk is below (the zero-length packet, or the one just
    // cancelled) the IRP is the lower driver's, its cancel routine included:
    // only the reference goes. Without one the write is back and done.
    KIRQL stateIrql;
    KeAcquireSpinLock(&state->StateLock, &stateIrql);
    state->WriteReferences &= ~(ULONG_PTR)VORNMODEM_REF_TOTAL_TIMER;
    const ULONG_PTR left = state->WriteReferences;
    KeReleaseSpinLock(&state->StateLock, stateIrql);
    if (left != 0) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    FinishCurrent(state, irql, 0, NULL);
}
