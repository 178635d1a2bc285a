// The one-at-a-time queue of the children's USB requests, embedded in the
// bus context: control requests of every child reach the device one after
// the other. A queued IRP keeps the queue in its first driver-context word
// and its sending child's function record in its second.
#pragma once

#include "framework/framework.h"

typedef struct _VORNBUS_FUNCTION VORNBUS_FUNCTION;
typedef struct _VORNBUS_URB_QUEUE VORNBUS_URB_QUEUE;

// Starts a request that became current (fromQueue: it waited in the list).
typedef NTSTATUS VORNBUS_URB_START_ROUTINE(VORNBUS_URB_QUEUE *queue, PDEVICE_OBJECT target, PIRP irp,
                                           PIO_STACK_LOCATION stack, BOOLEAN fromQueue);
// Told under the queue's lock when a request becomes current (irp) or the
// current one ends (null).
typedef void VORNBUS_URB_CURRENT_ROUTINE(VORNBUS_URB_QUEUE *queue, PIRP irp);
// Whether a queued IRP was sent by `sender`.
typedef BOOLEAN VORNBUS_URB_MATCH_ROUTINE(PIRP irp, VORNBUS_FUNCTION *sender);

struct _VORNBUS_URB_QUEUE {
    PDEVICE_OBJECT Target;  // the bus device; every queued request goes there
    KSPIN_LOCK Lock;        // guards everything below
    LIST_ENTRY Waiting;     // IRPs through Tail.Overlay.ListEntry, in arrival order
    PIRP Current;
    LONG CurrentReferences;
    LONG Count;  // queued or current
    VORNBUS_URB_START_ROUTINE *StartRoutine;
    VORNBUS_URB_CURRENT_ROUTINE *CurrentChanged;
    UCHAR Dispatching;
    VORNBUS_FUNCTION *CurrentSender;
    // Set at teardown: new requests are refused, and Drained is signalled
    // when the count reaches 0.
    BOOLEAN Closed;
    KEVENT Drained;
};

#define VORNBUS_IRP_QUEUE(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define VORNBUS_IRP_SENDER(irp) ((irp)->Tail.Overlay.DriverContext[1])

VORNBUS_URB_START_ROUTINE VORNBUS_SendChildUrb;
VORNBUS_URB_CURRENT_ROUTINE VORNBUS_SetUrbCallback;
IO_COMPLETION_ROUTINE VORNBUS_ChildUrbComplete;
DRIVER_CANCEL VORNBUS_ChildUrbCancel;

// Target, an empty waiting list, a count of 0 and the two routines.
void VORNBUS_InitializeUrbQueue(VORNBUS_URB_QUEUE *queue, PDEVICE_OBJECT target);
// The IRP's current stack location is the one the queue sends on (copied
// to the next before it is called). STATUS_PENDING, or the first start's
// result; STATUS_DELETE_PENDING for a closed queue.
NTSTATUS VORNBUS_QueueChildUrb(VORNBUS_URB_QUEUE *queue, PIRP irp);
// Ends the current request with `status` (STATUS_MORE_PROCESSING_REQUIRED:
// the IRP's own) and starts the next.
NTSTATUS VORNBUS_FinishChildUrb(VORNBUS_URB_QUEUE *queue, PIRP irp, NTSTATUS status);
// The dispatcher's loop: starts waiting requests while none is current and
// clears the dispatching flag under the same lock hold that saw nothing to
// start. The caller has set the flag.
void VORNBUS_RunUrbQueue(VORNBUS_URB_QUEUE *queue);
// Cancels the requests of `sender`, waiting or current.
void VORNBUS_AbortChildUrbs(VORNBUS_URB_QUEUE *queue, VORNBUS_URB_MATCH_ROUTINE *match, VORNBUS_FUNCTION *sender);
VORNBUS_URB_MATCH_ROUTINE VORNBUS_UrbSentBy;
// Teardown (PASSIVE_LEVEL): refuses new requests, completes the waiting
// ones with STATUS_DELETE_PENDING and waits for the current one.
void VORNBUS_CloseUrbQueue(VORNBUS_URB_QUEUE *queue);
