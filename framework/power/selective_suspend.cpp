// Selective-suspend set-up, the flag word and idle detection.
#include "framework/power/selective_suspend.h"

#include "framework/services/pool_tags.h"

namespace {

// Takes an expiry of the idle timer to an idle notification: the DPC tests for idleness and queues
// a work item, and the worker tests again before it submits, since a handle may have been opened
// in between. The flag word is changed by interlocked operations, and IdleWorkerDoneEvent stays
// cleared while an expiry or its worker is busy. The initialisation has to run before the timer is
// started.
BOOLEAN BothInD0(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DevicePowerState == PowerDeviceD0 && extension->NotifiedDevicePowerState == PowerDeviceD0;
}

BOOLEAN IdleNow(VORNUSB_DEVICE_EXTENSION *extension) {
    return BothInD0(extension) && extension->IsIdle != NULL && extension->IsIdle(extension) &&
           extension->SsState == VORNUSB_SS_ACTIVE;
}

}  // namespace

// Returns the flags as they were before the change, so a caller can tell whether it was the one to
// set a bit.
ULONG VORNUSB_SetSsFlags(VORNUSB_DEVICE_EXTENSION *extension, ULONG bits) {
    return (ULONG)InterlockedOr((LONG volatile *)&extension->SsFlags, (LONG)bits);
}

ULONG VORNUSB_ClearSsFlags(VORNUSB_DEVICE_EXTENSION *extension, ULONG bits) {
    return (ULONG)InterlockedAnd((LONG volatile *)&extension->SsFlags, (LONG)~bits);
}

void VORNUSB_InitializeSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_InitializeTimer(&extension->IdleTimer, VORNUSB_IdleTimerDpcHandler, extension->DeviceObject, extension);
    // The events start signalled because no work is out yet; the DPC would otherwise take the
    // first expiry for one with a worker pending and return.
    KeInitializeEvent(&extension->IdleIrpGoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->IdleWorkerDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->ResumeWorkerDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->SsPowerEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&extension->IdleIrpLock);
    extension->IsIdle = VORNUSB_IsDeviceIdle;
    extension->IdleWorkRoutine = VORNUSB_IdleWorker;
    extension->ResumeWorkRoutine = VORNUSB_ResumeWorker;
    extension->SsState = VORNUSB_SS_ACTIVE;
    extension->SsRequestedPowerState = PowerDeviceUnspecified;
}

void VORNUSB_StartIdleTimer(VORNUSB_DEVICE_EXTENSION *extension) {
    // Only the caller that turns the bit on starts the timer; others find it armed.
    if (VORNUSB_SetSsFlags(extension, VORNUSB_SS_TIMER_ARMED) & VORNUSB_SS_TIMER_ARMED) return;
    VORNUSB_StartTimer(&extension->IdleTimer, extension->IdleDetectionInterval);
}

BOOLEAN VORNUSB_QueueSsWork(VORNUSB_DEVICE_EXTENSION *extension, PWORKER_THREAD_ROUTINE routine) {
    PDEVICE_OBJECT device = extension->DeviceObject;
    VORNUSB_SS_WORK_ITEM *work =
        (VORNUSB_SS_WORK_ITEM *)ExAllocatePoolWithTag(NonPagedPool, sizeof *work, VORNUSB_TAG_GENERAL);
    if (work == NULL) return FALSE;
    RtlZeroMemory(work, sizeof *work);
    // The reference keeps the device object alive until the worker drops it. On FALSE nothing is
    // queued or left allocated, and the caller must signal its own event.
    if (!NT_SUCCESS(ObReferenceObjectByPointer(device, 0, NULL, KernelMode))) {
        ExFreePool(work);
        return FALSE;
    }
    work->DeviceObject = device;
    ExInitializeWorkItem(&work->WorkItem, routine, work);
    ExQueueWorkItem(&work->WorkItem, DelayedWorkQueue);
    return TRUE;
}

void VORNUSB_IdleTimerDpcHandler(VORNUSB_TIMER *timer, PVOID context) {
    (void)context;  // the device object, which the extension names too
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)timer->ExtraContext;
    // A worker of an earlier expiry still pending owns the event: signalling
    // it now would let a stop believe no worker is left.
    if (KeReadStateEvent(&extension->IdleWorkerDoneEvent) == 0) return;
    // Cleared before queueing, since the worker may finish at once and its signal would be lost.
    KeClearEvent(&extension->IdleWorkerDoneEvent);
    if (extension->IdleWorkRoutine != NULL && IdleNow(extension) &&
        VORNUSB_QueueSsWork(extension, extension->IdleWorkRoutine))
        return;
    // No worker was queued, so nobody else would signal the event.
    KeSetEvent(&extension->IdleWorkerDoneEvent, IO_NO_INCREMENT, FALSE);
}

void VORNUSB_IdleWorker(PVOID parameter) {
    VORNUSB_SS_WORK_ITEM *work = (VORNUSB_SS_WORK_ITEM *)parameter;
    PDEVICE_OBJECT device = work->DeviceObject;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (IdleNow(extension)) VORNUSB_SubmitIdleNotification(extension, NULL, NULL);
    ExFreePool(work);
    // The stop path waits for this event before the device can be deleted;
    // the reference keeps the object until then.
    KeSetEvent(&extension->IdleWorkerDoneEvent, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(device);
}

// The test also changes state, so two calls can differ. With the armed bit set and
// CreateRequestCount at 2 it returns FALSE, clears the bit and keeps the 2; the next call, bit
// clear, still returns FALSE but zeroes the count.
BOOLEAN VORNUSB_IsDeviceIdle(VORNUSB_DEVICE_EXTENSION *extension) {
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    BOOLEAN idle = flags != 0 && (flags & VORNUSB_SS_NOT_IDLE_BITS) == 0 && extension->OpenHandleCount == 0 &&
                   extension->CreateRequestCount <= 1;
    if (flags & VORNUSB_SS_TIMER_ARMED)
        VORNUSB_ClearSsFlags(extension, VORNUSB_SS_TIMER_ARMED);
    else
        extension->CreateRequestCount = 0;
    return idle;
}
