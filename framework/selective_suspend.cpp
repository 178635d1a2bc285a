// Selective-suspend set-up and idle detection.
#include "selective_suspend.h"

#include "pool_tags.h"

namespace {

BOOLEAN BothInD0(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DevicePowerState == PowerDeviceD0 && extension->NotifiedDevicePowerState == PowerDeviceD0;
}

}  // namespace

void VORNUSB_InitializeSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_InitializeTimer(&extension->IdleTimer, VORNUSB_IdleTimerDpcHandler, extension->DeviceObject, extension);
    KeInitializeEvent(&extension->IdleIrpGoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->IdleWorkerDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->ResumeWorkerDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->SsPowerEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&extension->IdleIrpLock);
    extension->IsIdle = VORNUSB_IsDeviceIdle;
    extension->IdleWorkRoutine = NULL;
    extension->ResumeWorkRoutine = NULL;
    extension->SsState = 0;
    extension->SsRequestedPowerState = PowerDeviceUnspecified;
}

void VORNUSB_StartIdleTimer(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension->SsFlags & VORNUSB_SS_TIMER_ARMED) return;
    extension->SsFlags |= VORNUSB_SS_TIMER_ARMED;
    VORNUSB_StartTimer(&extension->IdleTimer, extension->IdleDetectionInterval);
}

void VORNUSB_IdleTimerDpcHandler(VORNUSB_TIMER *timer, PVOID context) {
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)context;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)timer->ExtraContext;
    KeClearEvent(&extension->IdleWorkerDoneEvent);
    if (BothInD0(extension) && extension->IsIdle != NULL && extension->IdleWorkRoutine != NULL &&
        extension->IsIdle(extension) && extension->SsState == 0) {
        VORNUSB_SS_WORK_ITEM *work =
            (VORNUSB_SS_WORK_ITEM *)ExAllocatePoolWithTag(NonPagedPool, sizeof *work, VORNUSB_TAG_GENERAL);
        if (work != NULL) {
            RtlZeroMemory(work, sizeof *work);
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

BOOLEAN VORNUSB_IsDeviceIdle(VORNUSB_DEVICE_EXTENSION *extension) {
    BOOLEAN idle = extension->SsFlags != 0 && (extension->SsFlags & 0xFB0u) == 0 && extension->OpenHandleCount == 0 &&
                   extension->CreateRequestCount <= 1;
    if (extension->SsFlags & VORNUSB_SS_TIMER_ARMED)
        extension->SsFlags &= ~VORNUSB_SS_TIMER_ARMED;
    else
        extension->CreateRequestCount = 0;
    return idle;
}

// Selective suspend's power transitions come with the power code; until then
// a device never leaves D0 on its own, so the request-side steps find nothing
// to resume.
BOOLEAN VORNUSB_ResumeForRequest(VORNUSB_DEVICE_EXTENSION *extension) {
    (void)extension;
    return FALSE;
}

void VORNUSB_FinishPendingResume(VORNUSB_DEVICE_EXTENSION *extension) { (void)extension; }

void VORNUSB_ClearSuspendedFlag(VORNUSB_DEVICE_EXTENSION *extension) { (void)extension; }

void VORNUSB_RestartIdleTimerAfterRequest(VORNUSB_DEVICE_EXTENSION *extension) { (void)extension; }

BOOLEAN VORNUSB_IsPowerUpPending(VORNUSB_DEVICE_EXTENSION *extension) {
    (void)extension;
    return FALSE;
}

void VORNUSB_StopSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension, ULONG reason) {
    (void)extension;
    (void)reason;
}
