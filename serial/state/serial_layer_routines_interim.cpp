// Interim bodies of the queue, read, write, wait-engine and default-handler
// routines the serial state is set up with. Each does nothing, which is
// exact while no request can reach those paths; the files of those concerns
// replace this one.
#include "serial/state/serial_layer_routines.h"

void VORNMODEM_CancelAllIrps(VORNMODEM_SERIAL_STATE *state) { (void)state; }

NTSTATUS VORNMODEM_CompleteRemovalWait(VORNMODEM_SERIAL_STATE *state, NTSTATUS status) {
    (void)status;
    // No request can be pending yet; only the flag can be left to clear.
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (state->RemovalWaitIrp == NULL) state->RemovalWaitPending = FALSE;
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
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
