// The MCPC link requests of a CDC function with MCPC support: set link
// (vendor request 0x62), take the link for a mode (0x60) and release it
// (0x63), each confirmed by the device with vendor notification 0x31 on the
// interrupt pipe. One request record ties a request to its confirmation;
// the synchronous operations on top of it are what the modem's start, open
// and power paths call.
#pragma once

#include "serial/cdc/cdc_function.h"

// The wire values.
#define VORNCDC_MCPC_REQUEST_TYPE 0x40u      // vendor, host to device (to the interface)
#define VORNCDC_MCPC_SET_LINK 0x62u
#define VORNCDC_MCPC_TAKE_LINK 0x60u
#define VORNCDC_MCPC_RELEASE_LINK 0x63u
#define VORNCDC_MCPC_ANSWER_TYPE 0xC1u       // vendor, device to host, interface
#define VORNCDC_MCPC_ANSWER 0x31u
#define VORNCDC_MCPC_LINK_DATA_MARKER 0x02u  // first byte of the set-link data stage

// Filled and signalled exactly once by VORNCDC_McpcRequestDone.
typedef struct _VORNCDC_MCPC_WAIT {
    KEVENT Event;  // notification, not signalled
    NTSTATUS Status;
} VORNCDC_MCPC_WAIT;

typedef void VORNCDC_MCPC_CALLBACK(VORNCDC_FUNCTION *function, PVOID context, NTSTATUS status,
                                   BOOLEAN fromCompletion, ULONG information);

// One request (QXgz, zero-filled). It starts with the waiter's owner
// fields (reference count, device object, status of the request's own
// part), so the waiter's timer reaches them. References: the sender's, the
// waiter's, the waiter's timer and the submission; whoever drops the last
// computes the outcome and calls the final callback.
typedef struct _VORNCDC_MCPC_REQUEST {
    VORNCDC_WAIT_OWNER Owner;
    ULONG Information;
    UCHAR Code;  // the awaited notification
    USHORT Value;
    VORNCDC_NOTIFICATION_WAIT Wait;
    VORNCDC_MCPC_CALLBACK *Callback;
    PVOID CallbackContext;
    VORNCDC_FUNCTION *Function;
    // The data stage lives with the request: the notification buffers
    // exist only while notification processing runs.
    ULONG DataLength;
    UCHAR Data[VORNCDC_MCPC_DATA_SIZE];
} VORNCDC_MCPC_REQUEST;

// ---- sending (DISPATCH_LEVEL or below) ----
// Each returns the submission's status; the wait record is always filled
// and signalled once.
NTSTATUS VORNCDC_SendMcpcLinkRequest(VORNCDC_FUNCTION *function, USHORT link, ULONG length, const UCHAR *data,
                                     VORNCDC_MCPC_WAIT *wait);
NTSTATUS VORNCDC_SendMcpcTakeRequest(VORNCDC_FUNCTION *function, USHORT value, VORNCDC_MCPC_WAIT *wait);
NTSTATUS VORNCDC_SendMcpcReleaseRequest(VORNCDC_FUNCTION *function, USHORT link, VORNCDC_MCPC_WAIT *wait);

VORNUSB_REQUEST_CALLBACK VORNCDC_McpcRequestSent;
// The answer routines (the waiter's completion), one per kind.
VORNCDC_WAIT_COMPLETION VORNCDC_McpcLinkAnswered;
VORNCDC_WAIT_COMPLETION VORNCDC_McpcTakeAnswered;
VORNCDC_WAIT_COMPLETION VORNCDC_McpcReleaseAnswered;
// Drops one reference; the last computes the outcome and frees the record.
void VORNCDC_ReleaseMcpcRequest(VORNCDC_MCPC_REQUEST *request, BOOLEAN fromCompletion);
// The final callback of every request: context is the VORNCDC_MCPC_WAIT.
VORNCDC_MCPC_CALLBACK VORNCDC_McpcRequestDone;

// ---- synchronous (PASSIVE_LEVEL) ----
// Notification processing runs around each request, so that the answer
// can be read whether or not the port is open.
void VORNCDC_SetMcpcLink(VORNCDC_FUNCTION *function);
NTSTATUS VORNCDC_SetMcpcMode(VORNCDC_FUNCTION *function, USHORT value);
NTSTATUS VORNCDC_ReleaseMcpcLink(VORNCDC_FUNCTION *function);

// The bound CDC function of the device when it is an MCPC function, else
// NULL.
VORNCDC_FUNCTION *VORNCDC_McpcFunctionOf(PDEVICE_OBJECT device);
