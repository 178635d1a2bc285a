// Leaving selective suspend: the cancel that brings the device back, the
// stop for PnP and for requests, the steps around every request, and the
// deferred power-up that the next request or the resume worker completes.
#include "framework/gate/io_count.h"
#include "framework/gate/pending_irp_queue.h"
#include "framework/power/selective_suspend.h"

namespace {

// Brings a suspended device back to D0 and winds selective suspend down. A request runs resume,
// finish and clear in that order: the resume stops the suspend with the resuming bit, the stop
// calls the cancel, and the cancel asks for D0 and may take the idle IRP back. The stop then waits
// on four events, so it needs PASSIVE_LEVEL. SsFlags, SsState and SsRequestedPowerState are shared
// with the idle timer and the wake path. A power-up whose hook was put off is completed by
// whichever path, request or resume worker, first claims PowerUpOwed.
constexpr ULONG kFirstSelectiveSuspendVersion = 5;

// The null test comes first because the version is read through the context. A word of 0 counts as
// off, so after a stop has zeroed it the request steps that test this do nothing.
BOOLEAN Active(const VORNUSB_DEVICE_EXTENSION *extension, const VORNUSB_DRIVER_CONTEXT *context) {
    return context != NULL && extension->SystemPowerState != PowerSystemShutdown &&
           context->Services.SystemVersion >= kFirstSelectiveSuspendVersion && VORNUSB_ReadSsFlags(extension) != 0;
}

// The claim comes last in the test, so a device not yet in D0 keeps its mark for a later caller.
// When a request and the resume worker race here, the exchange gives 1 to one and 0 to the other,
// and the hook runs once.
BOOLEAN TakeOwedPowerUp(VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DevicePowerState == PowerDeviceD0 && extension->PowerUpDeferred &&
           InterlockedCompareExchange(&extension->PowerUpOwed, 0, 1) == 1;
}

void Wait(PKEVENT event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, NULL); }

}  // namespace

// May run on several paths at once. SsBusyCount lets the first one in ask for D0, while the
// exchange on IdleIrp lets one of them cancel the IRP.
void VORNUSB_CancelSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension) {
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    if (flags == 0) return;
    const LONG busy = InterlockedIncrement(&extension->SsBusyCount);
    // Read before the state is overwritten, since the test below needs the old value: a device in
    // state 3 is stored as 4 but still counts as suspending.
    const ULONG previous = extension->SsState;
    // Only a suspend under way is being woken; an idle device stays active,
    // or idle detection could never start again.
    if (previous >= VORNUSB_SS_SUSPENDING) extension->SsState = VORNUSB_SS_WAKING;
    const DEVICE_POWER_STATE current = extension->DevicePowerState;
    const DEVICE_POWER_STATE sleep = extension->SleepDevicePowerState;
    // After a failed D0 request the state may be 4 with the sleep state requested again. That
    // still counts as suspending, so a later call can retry.
    const BOOLEAN suspending =
        previous != VORNUSB_SS_ACTIVE && previous != VORNUSB_SS_IDLE_SUBMITTED && extension->SsRequestedPowerState == sleep;
    BOOLEAN d0Failed = FALSE;
    if (current != PowerDeviceD0 && suspending && busy == 1) {
        // Changed before the request goes out, so that a later cancel no longer sees a suspend to
        // undo and sends no second D0 request.
        extension->SsRequestedPowerState = PowerDeviceD0;
        // Cleared ahead of the request because its completion can run before PoRequestPowerIrp
        // returns; clearing afterwards could wipe out a signal already given and leave a stop
        // waiting.
        if (flags & VORNUSB_SS_IDLE_TIMER) KeClearEvent(&extension->SsPowerEvent);
        VORNUSB_IncrementIoCount(extension);
        VORNUSB_SetSsFlags(extension, VORNUSB_SS_D0_OUTSTANDING);
        VORNUSB_LogPowerRequest(&extension->EventLog, extension->DeviceObject, extension->PhysicalDeviceObject, 0,
                                IRP_MN_SET_POWER, PowerDeviceD0, 10, 24);
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                            VORNUSB_IdleWakeD0Complete, extension, NULL);
        // A failed PoRequestPowerIrp does not call the completion function, so the event, the
        // requested state, the outstanding bit and the I/O count are all put back here.
        if (!NT_SUCCESS(status)) {
            if (flags & VORNUSB_SS_IDLE_TIMER) KeSetEvent(&extension->SsPowerEvent, IO_NO_INCREMENT, FALSE);
            // Nothing is on its way: a later request must still find the
            // device suspended to wake it.
            extension->SsRequestedPowerState = sleep;
            d0Failed = TRUE;
            VORNUSB_ClearSsFlags(extension, VORNUSB_SS_D0_OUTSTANDING);
            VORNUSB_DecrementIoCount(extension);
            VORNUSB_LogPowerRequest(&extension->EventLog, extension->DeviceObject, extension->PhysicalDeviceObject,
                                    0, IRP_MN_SET_POWER, PowerDeviceD0, (ULONG64)(ULONG)status, 25);
        }
    } else if (current == PowerDeviceD0 && !suspending) {
        // Already in D0 with nothing to wake: signalling lets a stop that follows pass its wait on
        // this event.
        if (flags & VORNUSB_SS_IDLE_TIMER) KeSetEvent(&extension->SsPowerEvent, IO_NO_INCREMENT, FALSE);
    }
    // While a request or a system power IRP resumes the device, the stack
    // completes the idle IRP itself once D0 is asked for; when D0 could not
    // be asked for, nothing else would end it.
    if (d0Failed || !(flags & VORNUSB_SS_RESUMING) || (flags & VORNUSB_SS_EAGER_RESUME)) {
        // For example, flags 0x13 leave the IRP to the stack, while 0x03 or 0x1B take it here. The
        // exchange makes sure two cancels cannot both get the pointer.
        PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&extension->IdleIrp, NULL);
        if (irp != NULL) {
            // The reference that came with the pointer is still held here, so the IRP cannot be
            // freed by its completion during the cancel. Whoever brings the count to 0 frees it.
            IoCancelIrp(irp);
            if (InterlockedDecrement(&extension->IdleIrpReferences) == 0) VORNUSB_FreeIdleIrp(extension, irp);
        }
    }
    InterlockedDecrement(&extension->SsBusyCount);
}

void VORNUSB_StopSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_DRIVER_CONTEXT *context,
                                  ULONG reason) {
    if (context == NULL || context->Services.SystemVersion < kFirstSelectiveSuspendVersion ||
        VORNUSB_ReadSsFlags(extension) == 0)
        return;
    // Set before the cancel, which reads the flags once at its start and decides from the resuming
    // bit whether to leave the idle IRP to the stack.
    VORNUSB_SetSsFlags(extension, reason);
    VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_WAKING, NULL, 0, 63);
    VORNUSB_CancelSelectiveSuspend(extension);
    // The mask 0x330 includes the resuming bit, so a request that wakes the device waits here just
    // as a PnP stop does.
    if (VORNUSB_ReadSsFlags(extension) & VORNUSB_SS_STOP_MASK) {
        // The timer goes first, as a later tick would clear IdleWorkerDoneEvent again after it had
        // been waited for.
        VORNUSB_CancelTimer(&extension->IdleTimer);
        Wait(&extension->IdleWorkerDoneEvent);
        Wait(&extension->IdleIrpGoneEvent);
        Wait(&extension->ResumeWorkerDoneEvent);
        Wait(&extension->SsPowerEvent);
    }
    // With 0x03 configured, a stop for 0x100 goes from 0x103 to 0x03 and then to 0. A resume stays
    // at 0x13, because the request clears 0x10 itself once its steps are done.
    if (!(VORNUSB_ReadSsFlags(extension) & VORNUSB_SS_RESUMING)) VORNUSB_ClearSsFlags(extension, reason);
    // Off until the configured word is copied in again.
    if (!(VORNUSB_ReadSsFlags(extension) & VORNUSB_SS_STOP_MASK))
        InterlockedExchange((LONG volatile *)&extension->SsFlags, 0);
}

void VORNUSB_ResumeForRequest(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension,
                              VORNUSB_DRIVER_CONTEXT *context, BOOLEAN *resumed) {
    if (!Active(extension, context)) return;
    const DEVICE_POWER_STATE sleep = extension->SleepDevicePowerState;
    // Only this branch reports a wake through resumed; the other two act on a device already in
    // D0.
    if (extension->DevicePowerState == sleep && extension->SsState != VORNUSB_SS_ACTIVE &&
        extension->SsRequestedPowerState == sleep) {
        // Suspended or suspending: back to D0 before the request runs.
        *resumed = TRUE;
        VORNUSB_StopSelectiveSuspend(extension, context, VORNUSB_SS_RESUMING);
        if (extension->DevicePowerState == sleep) {
            // D0 could not be had and the idle request is gone: the device
            // sleeps on, as a suspended device, so the next request tries
            // again; this one is failed (VORNUSB_ResumeFailed).
            extension->SsState = VORNUSB_SS_SUSPENDED;
            extension->SsRequestedPowerState = sleep;
        }
    } else if (TakeOwedPowerUp(extension)) {
        VORNUSB_CompleteDeferredPowerUp(device, extension);
    } else if (extension->DevicePowerState == PowerDeviceD0 && extension->SsRequestedPowerState != sleep &&
               extension->IdleIrpBusy != 0 && extension->IdleIrp != NULL &&
               !(VORNUSB_ReadSsFlags(extension) & VORNUSB_SS_EAGER_RESUME)) {
        VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_WAKING, NULL, 0, 64);
        // The idle IRP is out but sleep has not been asked for, so it is withdrawn before the
        // stack can suspend the device under this request.
        VORNUSB_CancelSelectiveSuspend(extension);
    }
}

BOOLEAN VORNUSB_ResumeFailed(const VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN resumed) {
    return resumed && extension->DevicePowerState != PowerDeviceD0;
}

void VORNUSB_ResumeSteps(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN *resumed) {
    VORNUSB_ResumeForRequest(device, extension, extension->DriverContext, resumed);
    // Needed even after a resume: the power-up may have become owed during the waits, and the
    // branch that waits does not claim it.
    VORNUSB_FinishPendingResume(device, extension);
    VORNUSB_ClearSuspendedFlag(extension, extension->DriverContext, *resumed);
}

void VORNUSB_FinishPendingResume(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_DRIVER_CONTEXT *context = extension->DriverContext;
    if (context == NULL || extension->SystemPowerState == PowerSystemShutdown ||
        context->Services.SystemVersion < kFirstSelectiveSuspendVersion)
        return;
    // SsFlags is not tested, so an owed power-up is still completed after a stop has zeroed the
    // word.
    if (TakeOwedPowerUp(extension)) VORNUSB_CompleteDeferredPowerUp(device, extension);
}

// The caller must have claimed PowerUpOwed. PowerUpDeferred stays TRUE while the hook runs, so
// requests are not parked meanwhile, and the hold state is settled before the replay.
void VORNUSB_CompleteDeferredPowerUp(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_DEVICE_POWER_NOTIFY *setDevicePower = extension->Descriptor->SetDevicePower;
    if (setDevicePower != NULL) {
        extension->PowerUpWhileOpen = TRUE;
        setDevicePower(device, PowerDeviceD0);
        extension->PowerUpWhileOpen = FALSE;
    }
    extension->PowerUpDeferred = FALSE;
    const BOOLEAN asRemoved = extension->EnableCR6394 != 0 &&
                              extension->PreviousSystemPowerState == PowerSystemSleeping3 &&
                              extension->SsState == VORNUSB_SS_ACTIVE;
    // A device removed meanwhile stays removed.
    if (extension->PendingIrpQueue.HoldState != VORNUSB_REMOVED)
        extension->PendingIrpQueue.HoldState = asRemoved ? VORNUSB_REMOVED : VORNUSB_RUN;
    VORNUSB_ReplayQueuedIrps(device);
}

BOOLEAN VORNUSB_IsPowerUpPending(VORNUSB_DEVICE_EXTENSION *extension) { return extension->PowerUpDeferred; }

void VORNUSB_QueueResumeWorker(VORNUSB_DEVICE_EXTENSION *extension) {
    // Cleared before queueing, because the worker may finish at once and a later clear would erase
    // its signal. If nothing was queued, the event is set again so that no stop waits for it.
    KeClearEvent(&extension->ResumeWorkerDoneEvent);
    if (extension->ResumeWorkRoutine != NULL && VORNUSB_QueueSsWork(extension, extension->ResumeWorkRoutine)) return;
    KeSetEvent(&extension->ResumeWorkerDoneEvent, IO_NO_INCREMENT, FALSE);
}

void VORNUSB_ResumeWorker(PVOID parameter) {
    VORNUSB_SS_WORK_ITEM *work = (VORNUSB_SS_WORK_ITEM *)parameter;
    PDEVICE_OBJECT device = work->DeviceObject;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (!(VORNUSB_ReadSsFlags(extension) & VORNUSB_SS_TIMER_ARMED) && extension->PowerUpDeferred)
        VORNUSB_FinishPendingResume(device, extension);
    // The device was copied out of the record before this free. Its reference is dropped last,
    // since the event lies in the extension.
    ExFreePool(work);
    KeSetEvent(&extension->ResumeWorkerDoneEvent, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(device);
}

void VORNUSB_ClearSuspendedFlag(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_DRIVER_CONTEXT *context,
                                BOOLEAN resumed) {
    if (resumed && Active(extension, context)) VORNUSB_ClearSsFlags(extension, VORNUSB_SS_RESUMING);
}

void VORNUSB_RestartIdleTimerAfterRequest(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_DRIVER_CONTEXT *context,
                                          BOOLEAN resumed, PIRP irp) {
    (void)irp;
    // A word zeroed by a stop in the meantime makes this return, so a finished request does not
    // turn selective suspend on again.
    if (!resumed || !Active(extension, context)) return;
    // The configured word again, with whatever other paths have under way.
    LONG volatile *word = (LONG volatile *)&extension->SsFlags;
    LONG old, reloaded;
    do {
        // Retried until no other path changed the word in between. With 0x03 configured, an old
        // 0x493 keeps 0x410 and becomes 0x413; losing 0x80 is what lets the timer be armed again.
        old = *word;
        reloaded = (LONG)(extension->SsConfiguredFlags | ((ULONG)old & VORNUSB_SS_KEPT_ON_RELOAD));
    } while (InterlockedCompareExchange(word, reloaded, old) != old);
    if ((ULONG)reloaded & VORNUSB_SS_IDLE_TIMER) VORNUSB_StartIdleTimer(extension);
}
