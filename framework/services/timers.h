// Millisecond timers: VORNUSB_TIMER, a kernel timer whose DPC calls a handler
// and may re-arm itself, and VORNUSB_PERIODIC_TIMER, whose expiry runs a
// callback at PASSIVE_LEVEL on the delayed work queue. Both are embedded in
// their owner, which must not free them until they are stopped.
#pragma once

#include "km/km.h"

typedef struct _VORNUSB_TIMER VORNUSB_TIMER;
typedef struct _VORNUSB_PERIODIC_TIMER VORNUSB_PERIODIC_TIMER;

typedef void VORNUSB_TIMER_HANDLER(VORNUSB_TIMER *timer, PVOID context);
typedef void VORNUSB_PERIODIC_CALLBACK(VORNUSB_PERIODIC_TIMER *timer, PVOID context);

struct _VORNUSB_TIMER {
    KTIMER Timer;
    KDPC Dpc;                   // VORNUSB_TimerDpc, deferred context this record
    volatile BOOLEAN Periodic;  // the DPC re-arms after each expiry
    LONG PendingCount;          // expiries set and not yet finished (interlocked)
    ULONG IntervalMs;
    VORNUSB_TIMER_HANDLER *DpcHandler;
    PVOID HandlerContext;
    PVOID ExtraContext;
    BOOLEAN Disabled;  // a start does nothing while set
};

struct _VORNUSB_PERIODIC_TIMER {
    VORNUSB_TIMER Timer;  // one-shot; only the worker re-arms it
    WORK_QUEUE_ITEM WorkItem;
    KEVENT WorkerIdleEvent;  // notification; signalled while no work is outstanding
    LONG WorkCount;          // 1 while the work item is queued or running
    volatile BOOLEAN Periodic;
    ULONG IntervalMs;
    VORNUSB_PERIODIC_CALLBACK *Callback;
    PVOID Context;
    PVOID Extra;
    BOOLEAN Disabled;  // set at device teardown
};

// Initialises the kernel timer and DPC; the timer is idle and not periodic.
void VORNUSB_InitializeTimer(VORNUSB_TIMER *timer, VORNUSB_TIMER_HANDLER *handler, PVOID handlerContext,
                             PVOID extraContext);

// Arms the timer for ms milliseconds, repeating until cancelled (unless
// Disabled). Up to DISPATCH_LEVEL.
void VORNUSB_StartTimer(VORNUSB_TIMER *timer, ULONG ms);

// Stops re-arming and removes a pending expiry, also one whose DPC is
// queued and has not run. At PASSIVE_LEVEL it returns only when no expiry is
// pending or running. At DISPATCH_LEVEL (in a DPC, in the timer's own
// handler) it never waits: an expiry that is running there finishes without
// re-arming.
void VORNUSB_CancelTimer(VORNUSB_TIMER *timer);

// The timer's DPC routine.
KDEFERRED_ROUTINE VORNUSB_TimerDpc;

NTSTATUS VORNUSB_InitializePeriodicTimer(VORNUSB_PERIODIC_TIMER *timer, VORNUSB_PERIODIC_CALLBACK *callback,
                                         PVOID context, PVOID extra);

// Runs the callback every ms milliseconds (the next interval counted from
// the end of the callback) until stopped; nothing while Disabled. Up to
// DISPATCH_LEVEL.
void VORNUSB_StartPeriodicTimer(VORNUSB_PERIODIC_TIMER *timer, ULONG ms);

// PASSIVE_LEVEL. On return the timer is idle and no callback runs or is
// queued.
void VORNUSB_StopPeriodicTimer(VORNUSB_PERIODIC_TIMER *timer);

// The periodic timer's DPC handler and work routine.
void VORNUSB_PeriodicTimerDpcHandler(VORNUSB_TIMER *timer, PVOID context);
void VORNUSB_PeriodicTimerWorker(PVOID parameter);
