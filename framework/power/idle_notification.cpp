// The idle-notification IRP of selective suspend: its submission, the USB
// stack's idle callback that puts the device in its sleep D-state, the IRP's
// completion with the wake decision, and the D0 requests' completions.
#include "framework/gate/io_count.h"
#include "framework/pnp/pnp_dispatch.h"
#include "framework/services/pool_tags.h"
#include "framework/power/selective_suspend.h"
#include "framework/power/wait_wake.h"

namespace {

// The idle callback's sleep request: the completion stores the D-IRP's
// status here and signals; the callback reads it and frees the record.
typedef struct _SLEEP_REQUEST_WAIT {
    // Set before the request goes out, so the completion can reach SsPowerEvent from the record
    // alone.
    VORNUSB_DEVICE_EXTENSION *Extension;
    // Points at an event on the idle callback's stack, valid because the callback does not return
    // before it is signalled.
    PKEVENT Event;
    NTSTATUS Status;
} SLEEP_REQUEST_WAIT;

// `value` carries a small tag when a request goes out (8 for sleep, 9 for D0) and the failure
// status when the request could not be made.
void LogRequest(VORNUSB_DEVICE_EXTENSION *extension, DEVICE_POWER_STATE state, ULONG64 value, ULONG code) {
    VORNUSB_LogPowerRequest(&extension->EventLog, extension->DeviceObject, extension->PhysicalDeviceObject, 0,
                            IRP_MN_SET_POWER, (ULONG)state, value, code);
}

// Ends a D0 request of selective suspend or of a wake.
void EndD0Request(VORNUSB_DEVICE_EXTENSION *extension, PIO_STATUS_BLOCK ioStatus, BOOLEAN idleState) {
    // With the requested state back at unspecified, a later idle completion no longer takes a D0
    // request for being on its way.
    extension->SsRequestedPowerState = PowerDeviceUnspecified;
    VORNUSB_ClearSsFlags(extension, VORNUSB_SS_D0_OUTSTANDING);
    // TRUE comes from the D0 request that the idle IRP's own completion made. The other D0
    // completion passes FALSE and leaves SsState as it is.
    if (idleState) {
        extension->SsState = VORNUSB_SS_ACTIVE;
        VORNUSB_LogState(&extension->EventLog, 0, NULL, 1, 57);
    }
    // A failed request ends every wait for it, whoever waits: a stop, or a
    // request resuming the device, which no stop bit names.
    if (!NT_SUCCESS(ioStatus->Status)) KeSetEvent(&extension->SsPowerEvent, IO_NO_INCREMENT, FALSE);
    // Last: the request's count may be all that keeps a removal waiting.
    VORNUSB_DecrementIoCount(extension);
}

}  // namespace

// Claims the single idle-IRP slot, builds the IRP and publishes it under IdleIrpLock, then checks
// again that the device is idle before sending it. A null `completion` or `idleCallback` selects
// this file's own routine. Success normally means STATUS_PENDING: the IRP stays with the USB
// stack, which calls the idle callback when the device may sleep.
NTSTATUS VORNUSB_SubmitIdleNotification(VORNUSB_DEVICE_EXTENSION *extension, PIO_COMPLETION_ROUTINE completion,
                                        USB_IDLE_CALLBACK idleCallback) {
    if (extension->DevicePowerState != PowerDeviceD0) return STATUS_POWER_STATE_INVALID;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&extension->IdleIrpLock, &irql);
    // The exchange both tests and claims the slot: an old value of 1 means an earlier idle IRP has
    // not been freed yet, and that IRP's state is left untouched.
    if (InterlockedExchange(&extension->IdleIrpBusy, 1) == 1) {
        KeReleaseSpinLock(&extension->IdleIrpLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    // Cleared only after the slot is won, so a submission turned away as busy cannot disturb the
    // event of the IRP that holds it.
    KeClearEvent(&extension->IdleIrpGoneEvent);
    // The spin lock has raised the IRQL to DISPATCH_LEVEL, so this memory has to be non-paged.
    PUSB_IDLE_CALLBACK_INFO info =
        (PUSB_IDLE_CALLBACK_INFO)ExAllocatePoolWithTag(NonPagedPool, sizeof *info, VORNUSB_TAG_GENERAL);
    PIRP irp = IoAllocateIrp(extension->LowerDeviceObject->StackSize, FALSE);
    // Either allocation may have failed alone, so each is released separately. The slot is then
    // given back in the same order as in VORNUSB_FreeIdleIrp, event first and busy flag last.
    if (info == NULL || irp == NULL) {
        if (info != NULL) ExFreePool(info);
        if (irp != NULL) IoFreeIrp(irp);
        KeSetEvent(&extension->IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&extension->IdleIrpBusy, 0);
        KeReleaseSpinLock(&extension->IdleIrpLock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(info, sizeof *info);
    info->IdleCallback = idleCallback != NULL ? idleCallback : VORNUSB_IdleNotificationCallback;
    info->IdleContext = extension;
    // The IRP was allocated with the lower device's stack size and has no location for this
    // driver, so the next location is the lower driver's own.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof *info;
    // The routine is asked for on success, error and cancel, because it is what frees the IRP and
    // the callback record however the request ends.
    IoSetCompletionRoutine(irp, completion != NULL ? completion : VORNUSB_IdleIrpComplete, extension, TRUE, TRUE,
                           TRUE);
    extension->IdleCallbackInfo = info;
    InterlockedExchangePointer((PVOID volatile *)&extension->IdleIrp, irp);
    // The two references settle who frees the IRP when somebody else has taken the pointer out of
    // IdleIrp: the completion then drops the count from 2 to 1 and leaves the IRP alone, or from 1
    // to 0 and frees it.
    InterlockedExchange(&extension->IdleIrpReferences, 2);
    KeReleaseSpinLock(&extension->IdleIrpLock, irql);

    // The device may have been opened or left D0 since the worker looked.
    if ((extension->IsIdle != NULL && !extension->IsIdle(extension)) ||
        extension->DevicePowerState != PowerDeviceD0) {
        // The IRP has not been sent, so no completion will run: the pointers are withdrawn, the
        // slot is given back and both allocations are freed here.
        KeAcquireSpinLock(&extension->IdleIrpLock, &irql);
        extension->IdleCallbackInfo = NULL;
        InterlockedExchangePointer((PVOID volatile *)&extension->IdleIrp, NULL);
        KeSetEvent(&extension->IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&extension->IdleIrpBusy, 0);
        KeReleaseSpinLock(&extension->IdleIrpLock, irql);
        ExFreePool(info);
        IoFreeIrp(irp);
        return STATUS_UNSUCCESSFUL;
    }
    VORNUSB_CancelTimer(&extension->IdleTimer);
    // Set before the call, since the idle callback or the completion may run before IoCallDriver
    // returns and moves the state on from here.
    extension->SsState = VORNUSB_SS_IDLE_SUBMITTED;
    VORNUSB_LogState(&extension->EventLog, 1, irp, 0, 51);
    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
    // The completion may already have freed the IRP by now, which is why this log entry carries no
    // IRP pointer.
    if (!NT_SUCCESS(status)) {
        extension->SsState = VORNUSB_SS_ACTIVE;
        VORNUSB_LogState(&extension->EventLog, 0, NULL, (ULONG64)(ULONG)status, 52);
    }
    return status;
}

// The gone event first, the busy flag last: a waiter on the event never
// takes the end of the previous IRP for the end of a new one.
void VORNUSB_FreeIdleIrp(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    // Freed before the event is set, so a waiter it wakes finds the IRP already gone.
    IoFreeIrp(irp);
    KeSetEvent(&extension->IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
    InterlockedExchange(&extension->IdleIrpBusy, 0);
}

// Runs when the USB stack allows the device to sleep. It arms the wake if enabled, requests the
// sleep D-IRP and blocks until that IRP has finished, so on a successful return the power-down is
// complete. It therefore needs PASSIVE_LEVEL. Any failure puts SsState back to active.
void VORNUSB_IdleNotificationCallback(PVOID context) {
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    if (extension->PnpState != VORNUSB_PNP_STARTED) return;
    // The wait-wake has to be in place before the device leaves D0, or a wake signal from the
    // sleeping device would have no IRP to complete.
    if (extension->RemoteWakeEnabled == 1) VORNUSB_ArmWaitWake(extension);
    // Stands as the result when the record cannot be allocated, so that case takes the failure
    // path at the end.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    SLEEP_REQUEST_WAIT *wait =
        (SLEEP_REQUEST_WAIT *)ExAllocatePoolWithTag(NonPagedPool, sizeof *wait, VORNUSB_TAG_GENERAL);
    if (wait != NULL) {
        extension->SsState = VORNUSB_SS_SUSPENDING;
        VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_SUSPENDING, NULL, 0, 53);
        const DEVICE_POWER_STATE sleep = extension->SleepDevicePowerState;
        extension->SsRequestedPowerState = sleep;
        KEVENT done;
        // The event may live on the stack because the wait below is a KernelMode wait, which keeps
        // this stack resident, and has no timeout.
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        RtlZeroMemory(wait, sizeof *wait);
        wait->Extension = extension;
        wait->Event = &done;
        wait->Status = STATUS_PENDING;
        LogRequest(extension, sleep, 8, 20);
        POWER_STATE state;
        state.DeviceState = sleep;
        status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                   VORNUSB_IdleSleepRequestComplete, wait, NULL);
        // STATUS_PENDING is the answer that promises a call of the completion routine. On a
        // refusal the routine does not run, so waiting would hang.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            // The sleep D-IRP's own result, not the request's STATUS_PENDING.
            status = wait->Status;
        } else if (!NT_SUCCESS(status)) {
            LogRequest(extension, sleep, (ULONG64)(ULONG)status, 21);
        }
        // By now the completion has signalled and is done with the record, or it was never going
        // to run.
        ExFreePool(wait);
    }
    if (NT_SUCCESS(status)) {
        // The state may have been moved on during the wait, and such a change must not be
        // overwritten with suspended.
        if (extension->SsState == VORNUSB_SS_SUSPENDING) extension->SsState = VORNUSB_SS_SUSPENDED;
        VORNUSB_LogState(&extension->EventLog, extension->SsState, NULL, 0, 53);
        return;
    }
    extension->SsState = VORNUSB_SS_ACTIVE;
    VORNUSB_LogState(&extension->EventLog, 0, NULL, (ULONG64)(ULONG)status, 54);
}

void VORNUSB_IdleSleepRequestComplete(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                      PIO_STATUS_BLOCK ioStatus) {
    (void)device;
    (void)minor;
    (void)state;
    SLEEP_REQUEST_WAIT *wait = (SLEEP_REQUEST_WAIT *)context;
    VORNUSB_DEVICE_EXTENSION *extension = wait->Extension;
    // Stored before the event is signalled, because the callback reads it as soon as it wakes.
    wait->Status = ioStatus->Status;
    // A failed request ends every wait for it, as a failed D0 request does.
    if (!NT_SUCCESS(ioStatus->Status)) KeSetEvent(&extension->SsPowerEvent, IO_NO_INCREMENT, FALSE);
    // Last: the waiter frees the record once it is signalled.
    KeSetEvent(wait->Event, IO_NO_INCREMENT, FALSE);
}

// Ends the idle IRP: decides whether the device must be brought back to D0, releases the IRP and
// its callback record, then restarts idle detection where that still makes sense. The extension
// comes in as the context because the IRP has no stack location of this driver to supply a device
// object.
NTSTATUS VORNUSB_IdleIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    const NTSTATUS status = irp->IoStatus.Status;
    // The count stays raised until the end of the routine. A result of 1 means nobody else held it
    // on entry, which is one condition for requesting D0 here.
    const LONG busy = InterlockedIncrement(&extension->SsBusyCount);
    if (extension->SsState != VORNUSB_SS_ACTIVE) {
        extension->SsState = VORNUSB_SS_IDLE_COMPLETED;
        VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_IDLE_COMPLETED, irp, (ULONG64)(ULONG)status, 55);
    }
    if (status == STATUS_DELETE_PENDING) VORNUSB_SetSsFlags(extension, VORNUSB_SS_STOP_REMOVE);
    const DEVICE_POWER_STATE sleep = extension->SleepDevicePowerState;
    // With these two statuses no D0 request is made below and the idle timer is not restarted.
    const BOOLEAN stateRefusal = status == STATUS_POWER_STATE_INVALID || status == STATUS_INVALID_DEVICE_STATE;
    // For example, with D2 (3) as sleep state and both the notified and current states at D2, D0
    // is requested if nobody else is busy or has asked for it. If either state is D3 (4), 4 <= 3
    // fails and the device is left there.
    if (!stateRefusal && extension->NotifiedDevicePowerState <= sleep && extension->DevicePowerState <= sleep &&
        busy == 1 && extension->DevicePowerState != PowerDeviceD0 &&
        extension->SsRequestedPowerState != PowerDeviceD0) {
        // The device is still asleep and nobody else brings it back.
        VORNUSB_IncrementIoCount(extension);
        // The flag and the count are taken before the request, since its completion may run first
        // and gives both back in EndD0Request.
        VORNUSB_SetSsFlags(extension, VORNUSB_SS_D0_OUTSTANDING);
        extension->SsRequestedPowerState = PowerDeviceD0;
        LogRequest(extension, PowerDeviceD0, 9, 22);
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        NTSTATUS requested = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                               VORNUSB_IdleWakeD0Complete, extension, NULL);
        if (!NT_SUCCESS(requested)) {
            // Nothing is on its way: the next request must still find the
            // device suspended to wake it.
            extension->SsRequestedPowerState = sleep;
            VORNUSB_ClearSsFlags(extension, VORNUSB_SS_D0_OUTSTANDING);
            // A refused request gets no completion call, so the count taken for it is returned
            // here.
            VORNUSB_DecrementIoCount(extension);
            LogRequest(extension, PowerDeviceD0, (ULONG64)(ULONG)requested, 23);
        }
    } else {
        extension->SsState = VORNUSB_SS_ACTIVE;
        VORNUSB_LogState(&extension->EventLog, 0, irp, 0, 56);
    }

    KIRQL irql;
    KeAcquireSpinLock(&extension->IdleIrpLock, &irql);
    // The record and the IRP pointer are detached together under the lock, so nobody who takes the
    // lock afterwards finds either of them.
    PUSB_IDLE_CALLBACK_INFO info = extension->IdleCallbackInfo;
    extension->IdleCallbackInfo = NULL;
    PIRP held = (PIRP)InterlockedExchangePointer((PVOID volatile *)&extension->IdleIrp, NULL);
    KeReleaseSpinLock(&extension->IdleIrpLock, irql);
    if (info != NULL) ExFreePool(info);
    // Finding the pointer still in place means nobody else took the IRP, and it can be freed
    // without looking at the count. Otherwise the last of the two references frees it.
    if (held == irp || InterlockedDecrement(&extension->IdleIrpReferences) == 0) VORNUSB_FreeIdleIrp(extension, irp);

    // A resume put off earlier is queued now that this routine has let go of the idle IRP.
    if (extension->PowerUpDeferred) VORNUSB_QueueResumeWorker(extension);
    // Idle detection resumes only on a started device with suspend flags set, and not after a
    // removal or a state refusal.
    if (VORNUSB_ReadSsFlags(extension) != 0 && extension->PnpState == VORNUSB_PNP_STARTED &&
        status != STATUS_DELETE_PENDING && !stateRefusal) {
        VORNUSB_SetSsFlags(extension, VORNUSB_SS_TIMER_ARMED);
        if (!extension->IdleTimer.Disabled)
            VORNUSB_StartTimer(&extension->IdleTimer, extension->IdleDetectionInterval);
    }
    InterlockedDecrement(&extension->SsBusyCount);
    // The IRP belongs to this driver and may already be freed, so the I/O manager must stop
    // processing it here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion of the D0 request made by VORNUSB_IdleIrpComplete; TRUE also returns SsState to
// active.
void VORNUSB_IdleWakeD0Complete(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                PIO_STATUS_BLOCK ioStatus) {
    (void)device;
    (void)minor;
    (void)state;
    EndD0Request((VORNUSB_DEVICE_EXTENSION *)context, ioStatus, TRUE);
}

// Does the same bookkeeping for a D0 request whose end must not change SsState.
void VORNUSB_D0RequestComplete(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                               PIO_STATUS_BLOCK ioStatus) {
    (void)device;
    (void)minor;
    (void)state;
    EndD0Request((VORNUSB_DEVICE_EXTENSION *)context, ioStatus, FALSE);
}
