// Millisecond timers. PendingCount follows every expiry from KeSetTimer until
// its DPC has finished (or was taken back), so a canceller knows when
// nothing of the timer runs any more. Nothing here spins at DISPATCH_LEVEL:
// the DPC being waited for may be queued on the very processor that spins.
#include "framework/services/timers.h"

namespace {

LARGE_INTEGER RelativeMs(ULONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)ms * 10000;
    return due;
}

// One expiry ms from now; a setting that replaced a queued one keeps the count.
void Arm(VORNUSB_TIMER *timer, ULONG ms) {
    InterlockedIncrement(&timer->PendingCount);
    if (KeSetTimer(&timer->Timer, RelativeMs(ms), &timer->Dpc)) InterlockedDecrement(&timer->PendingCount);
}

void Delay(LONGLONG hundredNs) {
    LARGE_INTEGER interval;
    interval.QuadPart = -hundredNs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

LONG Read(LONG *value) { return InterlockedCompareExchange(value, 0, 0); }

}  // namespace

void VORNUSB_InitializeTimer(VORNUSB_TIMER *timer, VORNUSB_TIMER_HANDLER *handler, PVOID handlerContext,
                             PVOID extraContext) {
    RtlZeroMemory(timer, sizeof *timer);
    KeInitializeTimer(&timer->Timer);
    KeInitializeDpc(&timer->Dpc, VORNUSB_TimerDpc, timer);
    timer->DpcHandler = handler;
    timer->HandlerContext = handlerContext;
    timer->ExtraContext = extraContext;
}

void VORNUSB_StartTimer(VORNUSB_TIMER *timer, ULONG ms) {
    if (timer->Disabled) return;
    timer->IntervalMs = ms;
    timer->Periodic = TRUE;
    Arm(timer, ms);
}

void VORNUSB_TimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {
    VORNUSB_TIMER *timer = (VORNUSB_TIMER *)deferredContext;
    if (timer->DpcHandler != NULL) timer->DpcHandler(timer, timer->HandlerContext);
    if (timer->Periodic) {
        Arm(timer, timer->IntervalMs);
        // A cancel that cleared Periodic while this expiry re-armed may have
        // found nothing to cancel yet; take the new setting back for it.
        if (!timer->Periodic && KeCancelTimer(&timer->Timer)) InterlockedDecrement(&timer->PendingCount);
    }
    InterlockedDecrement(&timer->PendingCount);
}

void VORNUSB_CancelTimer(VORNUSB_TIMER *timer) {
    timer->Periodic = FALSE;
    for (;;) {
        if (KeCancelTimer(&timer->Timer)) {
            InterlockedDecrement(&timer->PendingCount);
        } else if (KeRemoveQueueDpc(&timer->Dpc)) {
            // Expired, but its DPC had not started: that expiry is over.
            InterlockedDecrement(&timer->PendingCount);
        }
        if (Read(&timer->PendingCount) <= 0) return;
        // An expiry is running. From a DPC (possibly this timer's own) it
        // finishes after we return and, with Periodic clear, does not re-arm.
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
        Delay(10000);  // 1 ms: lets the DPC's processor get on
    }
}

NTSTATUS VORNUSB_InitializePeriodicTimer(VORNUSB_PERIODIC_TIMER *timer, VORNUSB_PERIODIC_CALLBACK *callback,
                                         PVOID context, PVOID extra) {
    RtlZeroMemory(timer, sizeof *timer);
    VORNUSB_InitializeTimer(&timer->Timer, VORNUSB_PeriodicTimerDpcHandler, timer, NULL);
    ExInitializeWorkItem(&timer->WorkItem, VORNUSB_PeriodicTimerWorker, timer);
    KeInitializeEvent(&timer->WorkerIdleEvent, NotificationEvent, TRUE);
    timer->WorkCount = 0;
    timer->Callback = callback;
    timer->Context = context;
    timer->Extra = extra;
    return STATUS_SUCCESS;
}

void VORNUSB_StartPeriodicTimer(VORNUSB_PERIODIC_TIMER *timer, ULONG ms) {
    if (timer->Disabled || timer->Timer.Disabled) return;
    timer->IntervalMs = ms;
    timer->Periodic = TRUE;
    // The inner timer stays one-shot: the worker sets the next expiry, so
    // the work item is never queued a second time while it is outstanding.
    timer->Timer.IntervalMs = ms;
    Arm(&timer->Timer, ms);
}

void VORNUSB_PeriodicTimerDpcHandler(VORNUSB_TIMER *inner, PVOID context) {
    VORNUSB_PERIODIC_TIMER *timer = (VORNUSB_PERIODIC_TIMER *)context;
    if (timer->Disabled) return;
    if (InterlockedCompareExchange(&timer->WorkCount, 1, 0) == 0) {
        KeClearEvent(&timer->WorkerIdleEvent);
        ExQueueWorkItem(&timer->WorkItem, DelayedWorkQueue);
        return;
    }
    // Work is still outstanding (its re-arm fired early, or a start raced
    // it): try again one interval later rather than lose the period.
    if (timer->Periodic) Arm(inner, timer->IntervalMs);
}

void VORNUSB_PeriodicTimerWorker(PVOID parameter) {
    VORNUSB_PERIODIC_TIMER *timer = (VORNUSB_PERIODIC_TIMER *)parameter;
    if (timer->Callback != NULL) timer->Callback(timer, timer->Context);
    if (timer->Periodic && !timer->Disabled) Arm(&timer->Timer, timer->IntervalMs);
    KeSetEvent(&timer->WorkerIdleEvent, IO_NO_INCREMENT, FALSE);
    // Last touch of the record: a stopper waits for this.
    InterlockedExchange(&timer->WorkCount, 0);
}

void VORNUSB_StopPeriodicTimer(VORNUSB_PERIODIC_TIMER *timer) {
    timer->Periodic = FALSE;
    BOOLEAN waited = FALSE;
    for (;;) {
        VORNUSB_CancelTimer(&timer->Timer);
        if (Read(&timer->WorkCount) == 0) break;
        waited = TRUE;
        KeWaitForSingleObject(&timer->WorkerIdleEvent, Executive, KernelMode, FALSE, NULL);
        // The event is set just before the count drops; give the worker the
        // moment it needs, then look again (it may have re-armed).
        if (Read(&timer->WorkCount) != 0) Delay(10000);
    }
    // The worker's own code still returns after its last touch.
    if (waited) Delay(1000000);
}
