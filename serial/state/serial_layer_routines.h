// Routines of the serial layer's queues, read and write paths, wait engine
// and default handlers that the serial state and the device callbacks use:
// the DPC routines the state is set up with, the request cancelling of
// removal and power-down, the removal-wait completion and the OUT-pipe reset
// requested at start.
#pragma once

#include "serial/state/serial_state.h"

// Cancels every queued and current request of the port.
void VORNMODEM_CancelAllIrps(VORNMODEM_SERIAL_STATE *state);

// Completes a pending removal-wait request with `status`.
NTSTATUS VORNMODEM_CompleteRemovalWait(VORNMODEM_SERIAL_STATE *state, NTSTATUS status);

// Resets the bulk-OUT pipe; STATUS_PENDING while the reset is under way.
NTSTATUS VORNMODEM_ResetWritePipe(VORNUSB_DEVICE_EXTENSION *extension);

// The common request handlers, one per serial function code.
extern const VORNMODEM_IOCTL_TABLE VORNMODEM_DefaultIoctlTable;

// DPC routines; the deferred context of each is the serial state.
KDEFERRED_ROUTINE VORNMODEM_WriteCompleteDpc;
KDEFERRED_ROUTINE VORNMODEM_ReadCompleteDpc;
KDEFERRED_ROUTINE VORNMODEM_ReadTotalTimeoutDpc;
KDEFERRED_ROUTINE VORNMODEM_ReadIntervalTimeoutDpc;
KDEFERRED_ROUTINE VORNMODEM_WriteTimeoutDpc;
KDEFERRED_ROUTINE VORNMODEM_ErrorAbortDpc;
KDEFERRED_ROUTINE VORNMODEM_WaitCompleteDpc;
KDEFERRED_ROUTINE VORNMODEM_ModemStatusPollDpc;
