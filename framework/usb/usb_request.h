// The framework's USB request core: a URB sent down the device's stack in an
// IRP of the framework's own, with an optional time-out, reported to a
// callback; the synchronous and stall-recovering forms on top of it, and the
// port-status query.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// Called once per request. fromIrpCompletion is TRUE from the IRP's
// completion routine, FALSE when the request failed before it reached the
// USB stack or was finished by stall handling. The status block is valid
// only during the call.
typedef void VORNUSB_REQUEST_CALLBACK(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK status,
                                      BOOLEAN fromIrpCompletion);

// What a synchronous request waits on (pool or the caller's stack; the
// waiter owns it). Status and Information are laid out as an
// IO_STATUS_BLOCK, which completion copies over them before setting Event.
typedef struct _VORNUSB_WAIT_BLOCK {
    NTSTATUS Status;  // STATUS_PENDING until final
    ULONG_PTR Information;
    KEVENT Event;  // notification event
    PDEVICE_OBJECT DeviceObject;
} VORNUSB_WAIT_BLOCK;

// One submitted URB; freed together with its IRP by whoever drops the last
// reference (the completion routine's, and the time-out DPC's while a
// time-out is armed).
typedef struct _VORNUSB_ASYNC_REQUEST {
    LONG References;
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;  // the caller's; valid until its callback has run
    VORNUSB_REQUEST_CALLBACK *Callback;
    PVOID CallbackContext;
    KTIMER Timer;
    KDPC TimeoutDpc;  // deferred context: the IRP
} VORNUSB_ASYNC_REQUEST;

// A submission asked for above PASSIVE_LEVEL, carried to a worker thread.
// It holds a reference on the device object and one in-flight count.
typedef struct _VORNUSB_DEFERRED_SUBMIT {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    VORNUSB_REQUEST_CALLBACK *Callback;
    PVOID CallbackContext;
    LONGLONG Timeout;  // 100 ns units
} VORNUSB_DEFERRED_SUBMIT;

#define VORNUSB_UNSTALL_SIGNAL_WAIT_BLOCK 1
#define VORNUSB_UNSTALL_CALL_CALLBACK 2

// One call of the stall-recovering family.
typedef struct _VORNUSB_UNSTALL_REQUEST {
    LONG Mode;  // VORNUSB_UNSTALL_SIGNAL_WAIT_BLOCK or VORNUSB_UNSTALL_CALL_CALLBACK
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    VORNUSB_REQUEST_CALLBACK *Callback;
    PVOID WaitBlockOrContext;
    IO_STATUS_BLOCK Status;
} VORNUSB_UNSTALL_REQUEST;

// The stall-recovery work item. While it exists it holds a reference on the
// device object and keeps the request's in-flight count, so removal cannot
// finish under the worker.
typedef struct _VORNUSB_UNSTALL_WORK_ITEM {
    WORK_QUEUE_ITEM WorkItem;
    PDEVICE_OBJECT DeviceObject;
    VORNUSB_UNSTALL_REQUEST *Request;
} VORNUSB_UNSTALL_WORK_ITEM;

// The shortest time-out ever armed: 50 ms in 100 ns units.
#define VORNUSB_MIN_URB_TIMEOUT 500000LL
// The time-out of VORNUSB_CallUSBD_UnStall_Async_Timed: 800 ms.
#define VORNUSB_TIMED_URB_TIMEOUT 8000000LL

// Sends the URB down (any IRQL up to DISPATCH_LEVEL; above PASSIVE_LEVEL it
// is deferred to a worker and STATUS_PENDING is returned). timeout in 100 ns
// units, zero or negative for none. A failure before the IRP went down calls
// the callback with FALSE and is also returned; a NULL URB or callback, or a
// device without extension, is refused with STATUS_INVALID_PARAMETER without
// a call.
NTSTATUS VORNUSB_SubmitUrbAsync(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback, PVOID context,
                                LONGLONG timeout);

// The synchronous forms (PASSIVE_LEVEL). Above it they submit nothing and
// return STATUS_NONCONTINUABLE_EXCEPTION: the wait block would not outlive a
// request still running in a worker.
NTSTATUS VORNUSB_CallUSBD(PDEVICE_OBJECT device, PURB urb);
NTSTATUS VORNUSB_CallUSBD_UnStall(PDEVICE_OBJECT device, PURB urb);
// *portStatus: USBD_PORT_ENABLED | USBD_PORT_CONNECTED bits.
NTSTATUS VORNUSB_GetPortStatus(PDEVICE_OBJECT device, PULONG portStatus);

// Stall-recovering submissions: the caller learns the outcome (wait block
// signalled, or callback called with FALSE) only after a halted request has
// been followed by a clear-halt. They return the submission's status.
NTSTATUS VORNUSB_CallUSBD_UnStall_Async(PDEVICE_OBJECT device, PURB urb, VORNUSB_WAIT_BLOCK *waitBlock);
// With a NULL callback, context is the caller's VORNUSB_WAIT_BLOCK.
NTSTATUS VORNUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT device, PURB urb, VORNUSB_REQUEST_CALLBACK *callback,
                                              PVOID context);

// CLEAR_FEATURE(ENDPOINT_HALT) to endpoint 0x80, synchronously.
NTSTATUS VORNUSB_UnStallEndpoint(PDEVICE_OBJECT device);

// Wait block helpers.
void VORNUSB_InitializeWaitBlock(VORNUSB_WAIT_BLOCK *waitBlock, PDEVICE_OBJECT device);
NTSTATUS VORNUSB_WaitForRequest(VORNUSB_WAIT_BLOCK *waitBlock);
VORNUSB_REQUEST_CALLBACK VORNUSB_SyncRequestComplete;

// The IRP's completion routine and the time-out DPC of VORNUSB_SubmitUrbAsync.
IO_COMPLETION_ROUTINE VORNUSB_AsyncRequestComplete;
KDEFERRED_ROUTINE VORNUSB_AsyncRequestTimeoutDpc;
// The deferred submission's work routine (parameter: the VORNUSB_DEFERRED_SUBMIT).
void VORNUSB_DeferredSubmitWorker(PVOID parameter);

// Stall handling of the recovering family.
VORNUSB_REQUEST_CALLBACK VORNUSB_UnStallRequestComplete;
NTSTATUS VORNUSB_CheckStallAndComplete(VORNUSB_UNSTALL_REQUEST *request);
void VORNUSB_ResetStalledPipeWorker(PVOID parameter);

// Shared by the submission paths: the IRP and request record of one URB.
// Returns STATUS_INSUFFICIENT_RESOURCES with nothing allocated on failure.
NTSTATUS VORNUSB_AllocateAsyncRequest(PDEVICE_OBJECT lower, PIRP *irp, VORNUSB_ASYNC_REQUEST **request);
void VORNUSB_FreeAsyncRequest(PIRP irp, VORNUSB_ASYNC_REQUEST *request);
