// Interim bodies of the read, wait-engine and default-handler routines the
// serial state and the dispatch are set up with. The DPCs do nothing, which
// is exact while no request can reach those paths; a read that becomes
// current leaves at once with STATUS_NOT_IMPLEMENTED, starting the next read.
// The files of those concerns replace this one.
#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

NTSTATUS VORNMODEM_StartRead(VORNMODEM_SERIAL_STATE *state) {
    NTSTATUS first = STATUS_NOT_IMPLEMENTED;
    for (PIRP irp = state->CurrentReadIrp; irp != NULL;) {
        irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
        irp->IoStatus.Information = 0;
        VORNMODEM_GetNextIrp(state, &state->CurrentReadIrp, &state->ReadQueue, &irp, TRUE);
    }
    return first;
}

const VORNMODEM_IOCTL_TABLE VORNMODEM_DefaultIoctlTable = {};

void VORNMODEM_ReadCompleteDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ReadTotalTimeoutDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ReadIntervalTimeoutDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ErrorAbortDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_WaitCompleteDpc(PKDPC, PVOID, PVOID, PVOID) {}
void VORNMODEM_ModemStatusPollDpc(PKDPC, PVOID, PVOID, PVOID) {}
