// Selective-suspend set-up and idle detection.
#include "selective_suspend.h"

#include "pool_tags.h"

namespace {

// Prepares the selective-suspend state and decides when the device has been idle long enough to
// hand over to a worker. Arming sets bit 0x80 and starts the timer; each tick runs a DPC that
// tests for D0, both actual and notified, asks the idle predicate and queues the idle worker when
// all agree. IdleWorkerDoneEvent is clear from the start of a tick until it is known that no
// worker was queued, or else until the worker ends. Initialization must come before the first
// arming.
BOOLEAN BothInD0(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DevicePowerState == PowerDeviceD0 && extension->NotifiedDevicePowerState == PowerDeviceD0;
}

}  // namespace

// DeviceObject must already be set, as it is handed to the timer here as the DPC's context.
void VORNUSB_InitializeSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_InitializeTimer(&extension->IdleTimer, VORNUSB_IdleTimerDpcHandler, extension->DeviceObject, extension);
    // These events start signalled so that a stop with nothing under way passes its waits. Being
    // notification events, they stay set for every waiter until cleared.
    KeInitializeEvent(&extension->IdleIrpGoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->IdleWorkerDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->ResumeWorkerDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->SsPowerEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&extension->IdleIrpLock);
    extension->IsIdle = VORNUSB_IsDeviceIdle;
    extension->IdleWorkRoutine = NULL;
    extension->ResumeWorkRoutine = NULL;
    extension->SsState = 0;
    // Means that no state has been asked for yet; the wait-wake path tests for this value before
    // it arms again.
    extension->SsRequestedPowerState = PowerDeviceUnspecified;
}

void VORNUSB_StartIdleTimer(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension->SsFlags & VORNUSB_SS_TIMER_ARMED) return;
    // Set before the timer starts, so that the first tick finds it and fails its check.
    extension->SsFlags |= VORNUSB_SS_TIMER_ARMED;
    VORNUSB_StartTimer(&extension->IdleTimer, extension->IdleDetectionInterval);
}

void VORNUSB_IdleTimerDpcHandler(VORNUSB_TIMER *timer, PVOID context) {
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)context;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)timer->ExtraContext;
    // Cleared before any test, so that a stop does not pass its wait while this tick is still
    // deciding. Each way out that queues no worker sets it again.
    KeClearEvent(&extension->IdleWorkerDoneEvent);
    // The predicate changes the armed bit and the create count, so it is called after the D0 and
    // pointer tests: a tick outside D0 uses up neither.
    if (BothInD0(extension) && extension->IsIdle != NULL && extension->IdleWorkRoutine != NULL &&
        extension->IsIdle(extension) && extension->SsState == 0) {
        // Nonpaged, because this runs in a DPC at DISPATCH_LEVEL.
        VORNUSB_SS_WORK_ITEM *work =
            (VORNUSB_SS_WORK_ITEM *)ExAllocatePoolWithTag(NonPagedPool, sizeof *work, VORNUSB_TAG_GENERAL);
        if (work != NULL) {
            RtlZeroMemory(work, sizeof *work);
            // The reference keeps the device object, and the extension with it, from going away
            // before the worker has run.
            if (NT_SUCCESS(ObReferenceObjectByPointer(device, 0, NULL, KernelMode))) {
                work->DeviceObject = device;
                ExInitializeWorkItem(&work->WorkItem, extension->IdleWorkRoutine, work);
                ExQueueWorkItem(&work->WorkItem, DelayedWorkQueue);
                return;
            }
            ExFreePool(work);
        }
    }
    KeSetEvent(&extension->IdleWorkerDoneEvent, IO_NO_INCREMENT, FALSE);
}

// Each call changes what the next one sees. With flags 0x81 the first check fails on 0x80 and
// clears it; the next sees 0x01 and can succeed. Creates counted before the first check are kept
// for the second. Later checks reset the count, so two creates in one interval fail that check and
// not the one after.
BOOLEAN VORNUSB_IsDeviceIdle(VORNUSB_DEVICE_EXTENSION *extension) {
    BOOLEAN idle = extension->SsFlags != 0 && (extension->SsFlags & 0xFB0u) == 0 && extension->OpenHandleCount == 0 &&
                   extension->CreateRequestCount <= 1;
    if (extension->SsFlags & VORNUSB_SS_TIMER_ARMED)
        extension->SsFlags &= ~VORNUSB_SS_TIMER_ARMED;
    else
        extension->CreateRequestCount = 0;
    return idle;
}

// The interlocked update keeps bits that other paths change at the same moment. Setting 0x10 in
// 0x03 stores 0x13 and returns 0x03.
ULONG VORNUSB_SetSsFlags(VORNUSB_DEVICE_EXTENSION *extension, ULONG bits) {
    return (ULONG)InterlockedOr((LONG volatile *)&extension->SsFlags, (LONG)bits);
}

// Clearing 0x10 in 0x13 stores 0x03 and returns 0x13, so a caller can tell whether the bit was set
// before.
ULONG VORNUSB_ClearSsFlags(VORNUSB_DEVICE_EXTENSION *extension, ULONG bits) {
    return (ULONG)InterlockedAnd((LONG volatile *)&extension->SsFlags, (LONG)~bits);
}

void VORNUSB_ResumeForRequest(PDEVICE_OBJECT, VORNUSB_DEVICE_EXTENSION *, VORNUSB_DRIVER_CONTEXT *, BOOLEAN *) {}
void VORNUSB_FinishPendingResume(PDEVICE_OBJECT, VORNUSB_DEVICE_EXTENSION *) {}
void VORNUSB_ClearSuspendedFlag(VORNUSB_DEVICE_EXTENSION *, VORNUSB_DRIVER_CONTEXT *, BOOLEAN) {}
void VORNUSB_RestartIdleTimerAfterRequest(VORNUSB_DEVICE_EXTENSION *, VORNUSB_DRIVER_CONTEXT *, BOOLEAN, PIRP) {}
BOOLEAN VORNUSB_IsPowerUpPending(VORNUSB_DEVICE_EXTENSION *extension) { return extension->PowerUpDeferred; }
void VORNUSB_StopSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *, VORNUSB_DRIVER_CONTEXT *, ULONG) {}
void VORNUSB_CancelSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *) {}
void VORNUSB_CompleteDeferredPowerUp(PDEVICE_OBJECT, VORNUSB_DEVICE_EXTENSION *) {}
void VORNUSB_QueueResumeWorker(VORNUSB_DEVICE_EXTENSION *) {}
void VORNUSB_ResumeWorker(PVOID) {}
void VORNUSB_IdleWorker(PVOID) {}
NTSTATUS VORNUSB_SubmitIdleNotification(VORNUSB_DEVICE_EXTENSION *, PIO_COMPLETION_ROUTINE, USB_IDLE_CALLBACK) {
    return STATUS_NOT_IMPLEMENTED;
}
void VORNUSB_IdleNotificationCallback(PVOID) {}
NTSTATUS VORNUSB_IdleIrpComplete(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
void VORNUSB_IdleWakeD0Complete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}
void VORNUSB_D0RequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}
void VORNUSB_IdleSleepRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}
