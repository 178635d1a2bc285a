// The serial drivers' IRP dispatch slots: open and close with their
// sequences, reads, writes and flushes into the queues, serial I/O controls
// into the bound protocol's handler table, the private requests, and the
// error-abort gate every application request passes first.
#pragma once

#include "serial/state/serial_state.h"

// Private device-control requests (only while EnableCR1146 is set).
#define VORNMODEM_IOCTL_PORT_IDENTITY 0x223414u
#define VORNMODEM_IOCTL_WAIT_FOR_REMOVAL 0x222004u
// Private internal requests another driver sends.
#define VORNMODEM_IOCTL_INTERNAL_MARK_BUSY 0x222400u
#define VORNMODEM_IOCTL_INTERNAL_CLEAR_BUSY 0x222404u

DRIVER_DISPATCH VORNMODEM_DispatchCreate;
DRIVER_DISPATCH VORNMODEM_DispatchClose;
DRIVER_DISPATCH VORNMODEM_DispatchCleanup;
DRIVER_DISPATCH VORNMODEM_DispatchDeviceControl;
DRIVER_DISPATCH VORNMODEM_DispatchInternalDeviceControl;
DRIVER_DISPATCH VORNMODEM_DispatchRead;
DRIVER_DISPATCH VORNMODEM_DispatchWrite;
DRIVER_DISPATCH VORNMODEM_DispatchFlushBuffers;
DRIVER_DISPATCH VORNMODEM_DispatchQueryInformation;
DRIVER_DISPATCH VORNMODEM_DispatchSetInformation;
DRIVER_DISPATCH VORNMODEM_DispatchPnp95;

typedef NTSTATUS VORNMODEM_CHECKED_HANDLER(PDEVICE_OBJECT device, PIRP irp);

// The error-abort gate: while the handflow asks for it and an error is
// recorded, every request but the comm-status query is completed with
// STATUS_CANCELLED (returned); otherwise the handler's result, or
// STATUS_SUCCESS without one.
NTSTATUS VORNMODEM_CheckErrorAbort(VORNMODEM_CHECKED_HANDLER *handler, PDEVICE_OBJECT device, PIRP irp);

// Whether the port identity and the removal wait exist on this port.
BOOLEAN VORNMODEM_PrivateRequestsEnabled(const VORNMODEM_SERIAL_STATE *state);

// Completes the pending removal-wait request with `status` (STATUS_SUCCESS
// reports the removal). STATUS_PENDING when its cancel routine owns it.
NTSTATUS VORNMODEM_CompleteRemovalWait(VORNMODEM_SERIAL_STATE *state, NTSTATUS status);

// The private device-control requests; clears *complete when it keeps the
// IRP. STATUS_NOT_SUPPORTED for any other code.
NTSTATUS VORNMODEM_PrivateDeviceControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete);

// Queues the deferred deletion once the last handle is gone; the item holds
// a reference on the device. Call with DeviceMutex held.
void VORNMODEM_FinishDeferredDelete(PDEVICE_OBJECT device);
