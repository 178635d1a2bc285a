// The PASSIVE_LEVEL half of the power path: the work item that carries a
// power IRP there, the drain before the device leaves D0, and the workers
// that run the function layer's hooks around device and system transitions.
#include "framework/power/power.h"

#include "framework/gate/io_count.h"
#include "framework/gate/pending_irp_queue.h"
#include "framework/power/selective_suspend.h"
#include "framework/pnp/start_stop.h"
#include "framework/power/wait_wake.h"

namespace {

constexpr int kWakeWaitRounds = 1000;
constexpr LONGLONG kOneMs = -10000;  // relative, 100 ns units

DEVICE_POWER_STATE RequestedDeviceState(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
}

void DelayOneMs() {
    LARGE_INTEGER delay;
    delay.QuadPart = kOneMs;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// The hold a return to D0 ends: removed after a return from S3 when the
// device is to behave as removed then, else run. A device removed meanwhile
// stays removed.
ULONG HoldStateAfterPowerUp(const VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension->PendingIrpQueue.HoldState == VORNUSB_REMOVED) return VORNUSB_REMOVED;
    const BOOLEAN asRemoved = extension->EnableCR6394 != 0 &&
                              extension->PreviousSystemPowerState == PowerSystemSleeping3 &&
                              extension->SsState == VORNUSB_SS_ACTIVE;
    return asRemoved ? VORNUSB_REMOVED : VORNUSB_RUN;
}

void CallSetDevicePower(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, DEVICE_POWER_STATE state) {
    VORNUSB_DEVICE_POWER_NOTIFY *hook = extension->Descriptor->SetDevicePower;
    if (hook == NULL) return;
    extension->PowerUpWhileOpen = extension->OpenHandleCount > 0 && state == PowerDeviceD0;
    hook(device, state);
    extension->PowerUpWhileOpen = FALSE;
}

BOOLEAN HasBits(ULONG flags, ULONG any1, ULONG any2) { return (flags & any1) != 0 && (flags & any2) != 0; }

// The end of a power-up, reached or failed, ends every wait for it: the
// flags of whoever waits may be gone by now (a later power request clears
// the resume bit a system power IRP set), and a wait left unsignalled never
// ends.
void SetSsPowerEventAtD0(VORNUSB_DEVICE_EXTENSION *extension, DEVICE_POWER_STATE state) {
    if (state == PowerDeviceD0) KeSetEvent(&extension->SsPowerEvent, IO_NO_INCREMENT, FALSE);
}

// A suspended device comes back before the system changes state: wait for
// D0 while the idle request is still out, then resume as a request would.
void WaitForDeviceBack(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    const DEVICE_POWER_STATE sleep = extension->SleepDevicePowerState;
    if (extension->SsState == VORNUSB_SS_ACTIVE || extension->IdleIrpBusy == 0) return;
    if (!(flags & VORNUSB_SS_RESUMING) && extension->NotifiedDevicePowerState != sleep &&
        extension->DevicePowerState != sleep)
        return;
    for (int round = 0; round < kWakeWaitRounds; ++round) {
        if (extension->DevicePowerState == PowerDeviceD0 || extension->IdleIrpBusy == 0) break;
        DelayOneMs();
    }
    if (extension->DevicePowerState == PowerDeviceD0) DelayOneMs();
    BOOLEAN resumed = FALSE;
    VORNUSB_ResumeSteps(device, extension, &resumed);
}

// Leaving D0: the drain, taken before the device mutex, since create and
// close hold the mutex while they are counted in flight.
void DrainLeavingD0(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->PendingIrpQueue.Lock, &irql);
    VORNUSB_DrainForPowerDown(device, irql);
    KeReleaseSpinLock(&extension->PendingIrpQueue.Lock, irql);
}

}  // namespace

NTSTATUS VORNUSB_QueueDevicePowerWork(PDEVICE_OBJECT device, PIRP irp, LONG stage, VORNUSB_POWER_WORKER *routine) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_POWER_WORK_ITEM *item =
        (VORNUSB_POWER_WORK_ITEM *)ExAllocatePoolWithTag(NonPagedPool, sizeof *item, extension->PoolTag);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(item, sizeof *item);
    NTSTATUS status = ObReferenceObjectByPointer(device, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePool(item);
        return status;
    }
    item->DeviceObject = device;
    item->Irp = irp;
    item->Stage = stage;
    item->Routine = routine;
    IoMarkIrpPending(irp);
    VORNUSB_LogIrp(&extension->EventLog, irp, 1, 1, VORNUSB_LOG_POWER_QUEUED);
    ExInitializeWorkItem(&item->WorkItem, VORNUSB_PowerWorkRoutine, item);
    ExQueueWorkItem(&item->WorkItem, DelayedWorkQueue);
    return STATUS_PENDING;
}

void VORNUSB_PowerWorkRoutine(PVOID parameter) {
    VORNUSB_POWER_WORK_ITEM *item = (VORNUSB_POWER_WORK_ITEM *)parameter;
    PDEVICE_OBJECT device = item->DeviceObject;
    item->Routine(device, item->Irp, item->Stage);
    ExFreePool(item);
    ObDereferenceObject(device);
}

NTSTATUS VORNUSB_DrainForPowerDown(PDEVICE_OBJECT device, KIRQL irql) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    if (queue->HoldState != VORNUSB_REMOVED) queue->HoldState = VORNUSB_HOLD;
    // Power requests (this one among them) keep their counts: only the
    // others are waited for.
    VORNUSB_WaitForPowerRequestsOnly(extension, &queue->Lock, irql);
    return STATUS_SUCCESS;
}

void VORNUSB_QueryLowPowerWorker(PDEVICE_OBJECT device, PIRP irp, LONG stage) {
    DrainLeavingD0(device, VORNUSB_ExtensionOf(device));
    VORNUSB_FinishDevicePowerIrp(device, irp, stage, STATUS_SUCCESS);
}

void VORNUSB_SystemPowerWorker(PDEVICE_OBJECT device, PIRP irp, LONG stage) {
    (void)stage;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    WaitForDeviceBack(device, extension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
        extension->PreviousSystemPowerState = extension->SystemPowerState;
        extension->SystemPowerState = system;
        if (extension->Descriptor->NotifySystemPower != NULL) extension->Descriptor->NotifySystemPower(device, irp);
        if (system == PowerSystemShutdown) {
            VORNUSB_CancelWaitWake(extension);
            VORNUSB_StopDevice(device);
            extension->Gone = TRUE;
        }
    }
    VORNUSB_LogIrp(&extension->EventLog, irp, 3, 5, VORNUSB_LOG_POWER_WORKER_PASSED);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, VORNUSB_SystemPowerIrpComplete, device, TRUE, TRUE, TRUE);
    extension->DriverContext->Services.PoCallDriver(extension->LowerDeviceObject, irp);
    VORNUSB_ClearSsFlags(extension, VORNUSB_SS_SYSTEM_POWER);
}

void VORNUSB_SetDevicePowerWorker(PDEVICE_OBJECT device, PIRP irp, LONG stage) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    const DEVICE_POWER_STATE state = RequestedDeviceState(irp);
    // Only this worker changes DevicePowerState, and the power manager sends
    // one device power IRP at a time, so it can be read before the mutex.
    const DEVICE_POWER_STATE current = extension->DevicePowerState;
    if (state != current && current == PowerDeviceD0) DrainLeavingD0(device, extension);

    BOOLEAN replay = FALSE;
    VORNUSB_AcquireDeviceMutex(extension);
    extension->PriorDevicePowerState = current;
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    if (state == current) {
        if (state != extension->NotifiedDevicePowerState && !extension->PowerUpDeferred)
            CallSetDevicePower(device, extension, state);
        if (state == PowerDeviceD0 && !extension->PowerUpDeferred) {
            extension->PendingIrpQueue.HoldState = HoldStateAfterPowerUp(extension);
            VORNUSB_IncrementIoCount(extension);
            replay = TRUE;
        }
        extension->NotifiedDevicePowerState = state;
        VORNUSB_FinishDevicePowerIrp(device, irp, stage, STATUS_SUCCESS);
        if (state == PowerDeviceD0) {
            if ((flags & (VORNUSB_SS_EAGER_RESUME | VORNUSB_SS_RESUMING)) == VORNUSB_SS_EAGER_RESUME)
                CallSetDevicePower(device, extension, PowerDeviceD0);
            if (HasBits(flags, VORNUSB_SS_EAGER_RESUME | VORNUSB_SS_RESUMING, VORNUSB_SS_STOP_BITS)) {
                VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_WAKING, NULL, 0, VORNUSB_LOG_SS_CANCELLED_AT_D0);
                VORNUSB_CancelSelectiveSuspend(extension);
            }
            SetSsPowerEventAtD0(extension, state);
        }
    } else {
        const BOOLEAN suspendedSs = extension->SsState == VORNUSB_SS_SUSPENDED || extension->SsState == VORNUSB_SS_WAKING;
        if (current == extension->SleepDevicePowerState && state == PowerDeviceD0 && flags != 0 &&
            !(flags & VORNUSB_SS_EAGER_RESUME) && suspendedSs && extension->IdleIrpBusy != 0) {
            // The idle request is still out: the next request (or the resume
            // worker) runs the hook once it has gone.
            extension->PowerUpDeferred = TRUE;
            InterlockedExchange(&extension->PowerUpOwed, 1);
        } else if (extension->Descriptor->SetDevicePower != NULL) {
            extension->PowerUpDeferred = FALSE;
            InterlockedExchange(&extension->PowerUpOwed, 0);
            CallSetDevicePower(device, extension, state);
        }
        extension->NotifiedDevicePowerState = state;
        extension->DevicePowerState = state;
        VORNUSB_PO_SET_POWER_STATE *setPowerState =
            extension->DriverContext != NULL ? extension->DriverContext->Services.PoSetPowerState : NULL;
        if (setPowerState != NULL) {
            POWER_STATE reported;
            reported.DeviceState = state;
            setPowerState(device, DevicePowerState, reported);
        }
        if (state == PowerDeviceD0 && !extension->PowerUpDeferred) {
            extension->PendingIrpQueue.HoldState = HoldStateAfterPowerUp(extension);
            VORNUSB_IncrementIoCount(extension);
            replay = TRUE;
        }
        // Stage 1 goes down now that the function layer has powered down;
        // stage 2 is completed.
        VORNUSB_FinishDevicePowerIrp(device, irp, stage, STATUS_SUCCESS);
        SetSsPowerEventAtD0(extension, state);
    }
    VORNUSB_ReleaseDeviceMutex(extension);
    if (replay) {
        VORNUSB_ReplayQueuedIrps(device);
        VORNUSB_DecrementIoCount(extension);
    }
}

void VORNUSB_EndHoldAfterFailedPowerUp(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension->PendingIrpQueue.HoldState != VORNUSB_HOLD) return;
    // The device did not come back, and nothing else ends this hold: the
    // parked requests go on to the function layer, which sees the low
    // DevicePowerState, instead of waiting for a power-up nobody makes.
    VORNUSB_IncrementIoCount(extension);
    extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
    VORNUSB_ReplayQueuedIrps(device);
    VORNUSB_DecrementIoCount(extension);
}

void VORNUSB_PowerUpFailedWorker(PDEVICE_OBJECT device, PIRP irp, LONG stage) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    const DEVICE_POWER_STATE state = RequestedDeviceState(irp);
    VORNUSB_POWER_FAILED_HOOK *hook = extension->Descriptor->DevicePowerFailed;
    VORNUSB_AcquireDeviceMutex(extension);
    // Without a hook the lower driver's failure is what the IRP reports.
    const NTSTATUS status =
        hook != NULL ? hook(device, irp, DevicePowerState, irp->IoStatus.Status) : irp->IoStatus.Status;
    VORNUSB_FinishDevicePowerIrp(device, irp, stage, status);
    SetSsPowerEventAtD0(extension, state);
    VORNUSB_ReleaseDeviceMutex(extension);
    if (hook == NULL && state == PowerDeviceD0) VORNUSB_EndHoldAfterFailedPowerUp(device);
}
