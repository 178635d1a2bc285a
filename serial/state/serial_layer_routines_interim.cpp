// Interim bodies of the read, write, wait-engine and default-handler
// routines the serial state and the dispatch are set up with. The DPCs do
// nothing, which is exact while no request can reach those paths; a read or
// write that becomes current leaves at once with STATUS_NOT_IMPLEMENTED and
// a flush with success, each starting the next request of its queue. The
// files of those concerns replace this one.
#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

namespace {

NTSTATUS StatusOf(PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    return major == IRP_MJ_FLUSH_BUFFERS ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

// Finishes the current request and every one that becomes current after it.
NTSTATUS FinishAtOnce(VORNMODEM_SERIAL_STATE *state, PIRP *current, PLIST_ENTRY queue) {
    const NTSTATUS first = StatusOf(*current);
    for (PIRP irp = *current; irp != NULL;) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (stack->MajorFunction == IRP_MJ_WRITE) state->TxCharsQueued -= stack->Parameters.Write.Length;
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = StatusOf(irp);
        irp->IoStatus.Information = 0;
        VORNMODEM_GetNextIrp(state, current, queue, &irp, TRUE);
    }
    return first;
}

}  // namespace

NTSTATUS VORNMODEM_StartRead(VORNMODEM_SERIAL_STATE *state) {
    return FinishAtOnce(state, &state->CurrentReadIrp, &state->ReadQueue);
}

NTSTATUS VORNMODEM_StartWrite(VORNMODEM_SERIAL_STATE *state) {
    return FinishAtOnce(state, &state->CurrentWriteIrp, &state->WriteQueue);
}

NTSTATUS VORNMODEM_StartFlush(VORNMODEM_SERIAL_STATE *state) {
    return FinishAtOnce(state, &state->CurrentWriteIrp, &state->WriteQueue);
}

NTSTATUS VORNMODEM_ResetWritePipe(VORNUSB_DEVICE_EXTENSION *extension) {
    (void)extension;
    return STATUS_SUCCESS;
}

const VORNMODEM_IOCTL_TABLE VORNMODEM_DefaultIoctlTable = {};

void VORNMODEM_WriteCompleteDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ReadCompleteDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ReadTotalTimeoutDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ReadIntervalTimeoutDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_WriteTimeoutDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ErrorAbortDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_WaitCompleteDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ModemStatusPollDpc(PKDPC, PVOID, PVOID, PVOID) {}
