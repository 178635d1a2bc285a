// The serial layer's USB control requests: sent on the caller's IRP, whose
// result callback decides the request's final status, or synchronously at
// PASSIVE_LEVEL; the CDC class requests built on them; and the port check
// that decides how a failed request on a vanishing device completes.
#pragma once

#include "km/usb_cdc.h"
#include "serial/state/serial_state.h"

typedef struct _VORNMODEM_CONTROL_REQUEST VORNMODEM_CONTROL_REQUEST;

// Decides the final status of a request sent on the caller's IRP. Sees the
// IRP's status in the IRP, fills Information where the request returns
// data, and may answer STATUS_MORE_PROCESSING_REQUIRED to keep the IRP, the
// request block and the context. Called with no request block and length 0
// when nothing could be sent.
typedef NTSTATUS VORNMODEM_REQUEST_RESULT_CALLBACK(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb,
                                                   VORNMODEM_CONTROL_REQUEST *request, PVOID buffer,
                                                   ULONG transferred);

// The context of a request on the caller's IRP (QXgz, zero-filled); freed
// with the request block and an owned buffer by the finish step.
struct _VORNMODEM_CONTROL_REQUEST {
    VORNMODEM_REQUEST_RESULT_CALLBACK *Callback;
    PVOID Buffer;
    ULONG Length;
    UCHAR BufferOwned;  // allocated by the routine; freed with the context
    PVOID CallerData;   // given to the vendor OUT routine on an IRP
    PURB Urb;
    VORNMODEM_SERIAL_STATE *State;
};

// The work item of a port check (QXgz, zero-filled); its routine frees it.
typedef struct _VORNMODEM_PORT_CHECK_ITEM {
    PDEVICE_OBJECT DeviceObject;
    VORNMODEM_CONTROL_REQUEST *Request;
    PIRP Irp;
    WORK_QUEUE_ITEM WorkItem;
} VORNMODEM_PORT_CHECK_ITEM;

// Bits of the stored EnableSurpriseRemovalHeuristics word for failed
// control requests.
#define VORNMODEM_SR_CHECK_PORT 0x02u            // check the port before a failed request completes
#define VORNMODEM_SR_HOLD_UNTIL_REMOVAL 0x04u    // a request failed on a lost port waits for surprise removal

// The vendor properties request (CDC class request codes: km/usb_cdc.h).
#define VORNMODEM_VENDOR_GET_PROPERTIES 0x0Fu
#define VORNMODEM_PROPERTIES_LENGTH 576u

// ---- on the caller's IRP (DISPATCH_LEVEL or below) ----
// The caller has cleared its complete-here flag and returns the result.
NTSTATUS VORNMODEM_VendorInRequestOnIrp(VORNMODEM_SERIAL_STATE *state, PIRP irp, UCHAR request, ULONG length,
                                        VORNMODEM_REQUEST_RESULT_CALLBACK *callback);
NTSTATUS VORNMODEM_VendorOutRequestOnIrp(VORNMODEM_SERIAL_STATE *state, PIRP irp, UCHAR request, USHORT value,
                                         PVOID buffer, ULONG length, PVOID callerData,
                                         VORNMODEM_REQUEST_RESULT_CALLBACK *callback);
NTSTATUS VORNCDC_ClassRequestOnIrp(VORNMODEM_SERIAL_STATE *state, PIRP irp, UCHAR request, USHORT value,
                                   PVOID buffer, ULONG length, VORNMODEM_REQUEST_RESULT_CALLBACK *callback);

// Ready-made result callbacks.
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_RequestResultStrict;
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_RequestResultLenient;
// Frees the data buffer given with the request, reports success.
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_FreeRequestBuffer;

// ---- synchronous (PASSIVE_LEVEL) ----
// Each returns the status of the stall-recovering synchronous submission.
NTSTATUS VORNMODEM_ControlInRequest(VORNMODEM_SERIAL_STATE *state, UCHAR request, USHORT value, USHORT index,
                                    PVOID buffer, ULONG length, USHORT function);
NTSTATUS VORNCDC_CommFeatureRequest(VORNMODEM_SERIAL_STATE *state, UCHAR request, USHORT index, PVOID buffer,
                                    ULONG length);
NTSTATUS VORNMODEM_VendorOutRequest(VORNMODEM_SERIAL_STATE *state, UCHAR request, USHORT value, PVOID buffer,
                                    ULONG length);
// `buffer` holds at least VORNMODEM_PROPERTIES_LENGTH bytes; *received, when
// given, is the length of the reply (0 unless the request succeeded).
NTSTATUS VORNMODEM_VendorGetProperties(VORNMODEM_SERIAL_STATE *state, PVOID buffer, ULONG *received = NULL);
// lines: bit 0 DTR, bit 1 RTS.
NTSTATUS VORNCDC_SetControlLineState(VORNMODEM_SERIAL_STATE *state, USHORT lines);
// Sets Idle Setting and Data Multiplexed State in the ABSTRACT_STATE feature.
NTSTATUS VORNCDC_SetAbstractStateBits(VORNMODEM_SERIAL_STATE *state);

// A host-to-device class or vendor request block for the communication
// interface of `function` (the caller frees it), or NULL with *status set.
PURB VORNCDC_BuildControlUrb(VORNCDC_FUNCTION *function, NTSTATUS *status, UCHAR requestType, UCHAR request,
                             USHORT value, PVOID buffer, ULONG length);

// The communication interface's number, from the interface descriptor the
// CDC function object keeps; FALSE without one.
BOOLEAN VORNCDC_CommunicationInterfaceNumber(const VORNCDC_FUNCTION *function, USHORT *number);

// ---- completion ----
IO_COMPLETION_ROUTINE VORNMODEM_ControlRequestComplete;
// Maps the outcome, frees the context, its request block and an owned
// buffer, and sets the IRP's status; hands the poll's own IRP to the poll.
NTSTATUS VORNMODEM_FinishControlRequest(VORNMODEM_CONTROL_REQUEST *request, PIRP irp);
// Queues the port check of a failed request; FALSE when it cannot be queued.
BOOLEAN VORNMODEM_QueuePortCheck(VORNMODEM_CONTROL_REQUEST *request, PIRP irp);
// The delayed work-queue routine of a port check; frees its item.
void VORNMODEM_PortCheckWorker(PVOID context);
// Teardown: lets held port checks go and waits until none is left.
void VORNMODEM_DrainPortChecks(VORNMODEM_SERIAL_STATE *state);
