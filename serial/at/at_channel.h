// The AT command channel of the CDC modem: one AT command sent on the
// port's own data pipes with its final result code kept away from the
// application, the filter the data-IN completion runs on received data
// while a command waits, and the bulk-OUT abort that ends a transmission
// that does not finish.
#pragma once

#include "serial/state/serial_state.h"

// How long the command's transmission may take before the OUT pipe is
// aborted, in milliseconds.
#define VORNMODEM_AT_TRANSMIT_TIMEOUT_MS 500u

// Sends `length` command bytes (without the CR, which is appended) and waits
// for the final result code, `timeoutMs` at most (0: AtCmdTimeOutInMs).
// STATUS_SUCCESS for "OK", STATUS_UNSUCCESSFUL for "ERROR" or no answer,
// STATUS_IO_TIMEOUT when the command could not be transmitted, the
// submission's failure otherwise. One command at a time, and none while an
// application write is on the OUT pipe (STATUS_DEVICE_BUSY). PASSIVE_LEVEL.
NTSTATUS VORNMODEM_SendAtCmd(PDEVICE_OBJECT device, ULONG length, const UCHAR *command, ULONG timeoutMs);

// The command transfer's completion (context: the serial state).
IO_COMPLETION_ROUTINE VORNMODEM_AtCmdSendComplete;

// Sends the command transfer of `length` bytes (the CR included) from the
// command buffer; the filter is armed before it goes down and disarmed
// again when it cannot be sent. PASSIVE_LEVEL.
NTSTATUS VORNMODEM_SubmitAtCmd(VORNMODEM_SERIAL_STATE *state, ULONG length);

// Frees the command's IRP and request block once the transfer is back.
void VORNMODEM_FreeAtCmdRequest(VORNMODEM_SERIAL_STATE *state);

// URB_FUNCTION_ABORT_PIPE on the port's bulk-OUT pipe; waits for it at
// PASSIVE_LEVEL.
NTSTATUS VORNMODEM_AbortWritePipe(VORNUSB_DEVICE_EXTENSION *extension);

// Runs on each non-empty received block while the filter is armed; sets
// *consumed when the block is the command's and must not reach the
// receive engine. DISPATCH_LEVEL or below.
NTSTATUS VORNMODEM_FilterAtResponse(VORNMODEM_SERIAL_STATE *state, const UCHAR *data, ULONG length,
                                    BOOLEAN *consumed);
