// The common serial request handlers: the ones that keep the port's state
// locally and never talk to the device, which every protocol table takes
// most of its slots from; and what the protocols' own handlers share with
// them: the default properties, the conversions into the published
// SERIAL_DATABITS_*, SERIAL_PARITY_* and SERIAL_BAUD_* bits, the baud-rate
// check, the common part of SET_HANDFLOW and the purge worker.
#pragma once

#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

// Transmit hold word: what GET_COMMSTATUS reports as the transmitter's hold
// reasons.
#define VORNMODEM_TX_HOLD_CTS 0x01u
#define VORNMODEM_TX_HOLD_DSR 0x02u
#define VORNMODEM_TX_HOLD_DCD 0x04u
#define VORNMODEM_TX_HOLD_XON 0x08u    // SET_XOFF
#define VORNMODEM_TX_HOLD_BREAK 0x10u  // SET_BREAK_ON

// Receive hold word.
#define VORNMODEM_RX_HOLD_XOFF_SENT 0x02u
#define VORNMODEM_RX_HOLD_DSR 0x08u

// Bit 0 of EnablePurgeHeuristics: RXCLEAR empties the ring only after a
// status report that showed bytes in it.
#define VORNMODEM_PURGE_AFTER_REPORTED 0x01u
// Bit 0 of EnableXonXoffProcessingHeuristics: flow limits beyond the ring
// size are taken.
#define VORNMODEM_XONXOFF_ANY_LIMIT 0x01u

// The request's system buffer and its lengths.
inline PVOID VORNMODEM_RequestBuffer(PIRP irp) { return irp->AssociatedIrp.SystemBuffer; }
inline ULONG VORNMODEM_InputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
}
inline ULONG VORNMODEM_OutputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}
inline ULONG VORNMODEM_RequestCode(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
}

// Answers a GET request with `size` bytes of a state field, copied under the
// state lock; STATUS_BUFFER_TOO_SMALL for a shorter output buffer.
NTSTATUS VORNMODEM_ReturnStateField(VORNMODEM_SERIAL_STATE *state, PIRP irp, const void *field, ULONG size);

// ---- the handlers (the request-table form) ----
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetBaudRate;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetQueueSize;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetLineControl;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetBreak;  // ON and OFF
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlImmediateChar;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetTimeouts;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetTimeouts;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetClrDtr;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetClrRts;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetXoffXon;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlPurge;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetBaudRate;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetLineControl;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetChars;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetChars;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetHandflow;
// Also the common part the protocols' SET_HANDFLOW handlers call first:
// they rely on its status and on the modem-control word it leaves.
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlSetHandflow;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetModemStatus;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetCommStatus;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlXoffCounter;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetProperties;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetDtrRts;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlLsrMstInsert;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlConfigSize;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlCommConfig;  // GET and SET
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlGetStats;
VORNMODEM_IOCTL_HANDLER VORNMODEM_IoctlClearStats;

// ---- shared operations ----
// The port's default SERIAL_COMMPROP (zeroed first).
void VORNMODEM_BuildDefaultProperties(const VORNMODEM_SERIAL_STATE *state, SERIAL_COMMPROP *properties);

// Word length, parity code, stop-bits code and rate to their
// SERIAL_DATABITS_*, SERIAL_PARITY_*, SERIAL_STOPBITS_* and SERIAL_BAUD_*
// bit; 0 for a word length, parity or stop-bits code without one,
// SERIAL_BAUD_USER for a rate without one.
ULONG VORNMODEM_DataBitsToSettableData(ULONG wordLength);
ULONG VORNMODEM_ParityToSettableStopParity(ULONG parity);
ULONG VORNMODEM_StopBitsToSettableStopParity(ULONG stopBits);
ULONG VORNMODEM_BaudRateToSettableBaud(ULONG rate);

// Whether `rate` may be set on a port whose properties give `maxBaud` and
// `settableBaud`: STATUS_SUCCESS or STATUS_INVALID_PARAMETER.
NTSTATUS VORNMODEM_ValidateBaudRate(ULONG rate, ULONG maxBaud, ULONG settableBaud);

// The purge queue's start routine, and one purge of the current purge
// request; returns its mask.
NTSTATUS VORNMODEM_StartPurge(VORNMODEM_SERIAL_STATE *state);
ULONG VORNMODEM_DoPurge(VORNMODEM_SERIAL_STATE *state);
