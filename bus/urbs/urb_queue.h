// The one-at-a-time queue of the children's USB requests, embedded in the
// bus context. The queue's routines arrive with the children's internal
// requests; the bus device sets the queue up at device add.
#pragma once

#include "framework/framework.h"

typedef struct _VORNBUS_FUNCTION VORNBUS_FUNCTION;
typedef struct _VORNBUS_URB_QUEUE VORNBUS_URB_QUEUE;

// Starts a request that became current; the current-changed routine keeps
// the current sender.
typedef NTSTATUS VORNBUS_URB_START_ROUTINE(VORNBUS_URB_QUEUE *queue, PIRP irp);
typedef void VORNBUS_URB_CURRENT_ROUTINE(VORNBUS_URB_QUEUE *queue, PIRP irp);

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
};

VORNBUS_URB_START_ROUTINE VORNBUS_SendChildUrb;
VORNBUS_URB_CURRENT_ROUTINE VORNBUS_SetUrbCallback;

// Target, an empty waiting list, a count of 0 and the two routines.
void VORNBUS_InitializeUrbQueue(VORNBUS_URB_QUEUE *queue, PDEVICE_OBJECT target);
