// IRP_MJ_POWER on the NT and 98 families: the device and system queries and
// sets, and the steps every power path shares (pass down, refuse, complete).
#include "framework/power/power.h"

#include "framework/power/selective_suspend.h"
#include "framework/pnp/start_stop.h"
#include "framework/power/wait_wake.h"

namespace {

// NULL without a driver context, which VORNUSB_StartNextPowerIrp tests for.
VORNUSB_COMPANION_SERVICES *ServicesOf(VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DriverContext != NULL ? &extension->DriverContext->Services : NULL;
}

// The capability table's entries, read defensively: a state outside the
// table names nothing.
DEVICE_POWER_STATE DeviceStateFor(const VORNUSB_DEVICE_EXTENSION *extension, SYSTEM_POWER_STATE system) {
    // The system state comes straight from the IRP and is used as an index, so it is bounded
    // first. PowerSystemMaximum is 7: 0 to 6 index the table, while 7 or a negative value gives
    // PowerDeviceUnspecified.
    if (extension->Capabilities == NULL || system < PowerSystemUnspecified || system >= PowerSystemMaximum)
        return PowerDeviceUnspecified;
    return extension->Capabilities->DeviceState[system];
}

// Without capabilities the result is PowerDeviceUnspecified (0), below every real D-state, so the
// test in DeviceQuery treats each low-power state as one the device cannot wake from.
DEVICE_POWER_STATE DeviceWakeOf(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->Capabilities != NULL ? extension->Capabilities->DeviceWake : PowerDeviceUnspecified;
}

// Without capabilities the result is 0, so SystemQuery finds every deeper system state beyond the
// wake limit and cancels the wait-wake instead of arming it.
SYSTEM_POWER_STATE SystemWakeOf(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->Capabilities != NULL ? extension->Capabilities->SystemWake : PowerSystemUnspecified;
}

// Selective suspend is in the way of a system power change: the device sits
// (or was about to sit) in its sleep state, a suspend is under way and the
// target state still lets the device wake; or the wrapper saw the system IRP
// arrive while the device was suspended.
BOOLEAN SelectiveSuspendInTheWay(VORNUSB_DEVICE_EXTENSION *extension, DEVICE_POWER_STATE oldNotified,
                                 DEVICE_POWER_STATE state) {
    // Read once, so both tests below judge the same snapshot of the flags.
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    // This flag decides alone, whatever the current D-states are.
    if (flags & VORNUSB_SS_SYSTEM_POWER) return TRUE;
    const DEVICE_POWER_STATE sleep = extension->SleepDevicePowerState;
    return flags != 0 && (extension->DevicePowerState == sleep || oldNotified == sleep) &&
           extension->SsState != VORNUSB_SS_ACTIVE && DeviceWakeOf(extension) <= state;
}

// Queues a worker for an IRP that has not been down yet; a work item that
// cannot be queued refuses the IRP.
NTSTATUS QueueOrRefuse(PDEVICE_OBJECT device, PIRP irp, VORNUSB_POWER_WORKER *routine) {
    // STATUS_PENDING is the one result that means the worker now owns the IRP. With any other
    // result nothing was queued or marked, so the IRP can still be refused here.
    NTSTATUS status = VORNUSB_QueueDevicePowerWork(device, irp, VORNUSB_POWER_STAGE_DISPATCH, routine);
    if (status != STATUS_PENDING) return VORNUSB_RefusePowerIrp(device, irp, status);
    return STATUS_PENDING;
}

// Asks the function layer first and sends the IRP on only if it agrees. A query for D0 goes
// straight down with a completion routine; a query for a lower state goes to a worker.
NTSTATUS DeviceQuery(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, DEVICE_POWER_STATE state) {
    // Held across the question and the recording of its answer, so a create or close cannot come
    // between them. It is released before the IRP moves on.
    VORNUSB_AcquireDeviceMutex(extension);
    NTSTATUS status = VORNUSB_QueryDevicePower(device, extension->SystemPowerState, state);
    if (NT_SUCCESS(status)) VORNUSB_NoteGrantedPowerState(device, state);
    VORNUSB_ReleaseDeviceMutex(extension);
    if (!NT_SUCCESS(status)) return VORNUSB_RefusePowerIrp(device, irp, status);
    if (state == PowerDeviceD0) return VORNUSB_PassPowerIrpDown(device, irp, VORNUSB_QueryD0Complete);
    // A state the device cannot wake from ends the wait-wake before it goes there.
    if (state > DeviceWakeOf(extension) && extension->RemoteWakeEnabled != 0) VORNUSB_CancelWaitWake(extension);
    return QueueOrRefuse(device, irp, VORNUSB_QueryLowPowerWorker);
}

// Translates the system state into this device's D-state and puts that to the function layer. If
// it agrees, the wait-wake is adjusted to the new target, and the IRP goes to a worker when
// selective suspend is in the way or straight down otherwise.
NTSTATUS SystemQuery(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, SYSTEM_POWER_STATE system) {
    const DEVICE_POWER_STATE state = DeviceStateFor(extension, system);
    VORNUSB_AcquireDeviceMutex(extension);
    NTSTATUS status = VORNUSB_QueryDevicePower(device, system, state);
    // Taken before the granted state overwrites it, because the selective-suspend test needs to
    // know where the device was told to be until now.
    const DEVICE_POWER_STATE oldNotified = extension->NotifiedDevicePowerState;
    if (NT_SUCCESS(status)) VORNUSB_NoteGrantedPowerState(device, state);
    VORNUSB_ReleaseDeviceMutex(extension);
    if (!NT_SUCCESS(status)) return VORNUSB_RefusePowerIrp(device, irp, status);

    // Applies only when going deeper. From PowerSystemWorking (1) with a wake limit of
    // PowerSystemSleeping3 (4), a query for sleeping 3 arms the wait-wake, as 4 <= 4, and one for
    // hibernate (5) cancels it.
    if (system > extension->SystemPowerState) {
        const SYSTEM_POWER_STATE systemWake = SystemWakeOf(extension);
        if (system <= systemWake && extension->RemoteWakeEnabled == 1)
            VORNUSB_ArmWaitWake(extension);
        else if (system > systemWake && extension->RemoteWakeEnabled != 0)
            VORNUSB_CancelWaitWake(extension);
    }
    if (SelectiveSuspendInTheWay(extension, oldNotified, state)) {
        status = QueueOrRefuse(device, irp, VORNUSB_SystemPowerWorker);
        // The suspend is cancelled only once the worker has the IRP; a refused query leaves it
        // running. The IRP is not touched after queueing, since the worker may already have
        // completed it.
        if (status == STATUS_PENDING) {
            VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_WAKING, NULL, 0, VORNUSB_LOG_SS_CANCELLED_BY_QUERY);
            VORNUSB_CancelSelectiveSuspend(extension);
        }
        return status;
    }
    return VORNUSB_PassPowerIrpDown(device, irp, VORNUSB_SystemPowerIrpComplete);
}

NTSTATUS DeviceSet(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, DEVICE_POWER_STATE state) {
    // Recorded at once and without a DevicePowerStateChanged call, unlike a state granted by a
    // query.
    extension->NotifiedDevicePowerState = state;
    // Up: the lower drivers power up first. Down: the function layer is told
    // before they power down.
    if (state == PowerDeviceD0) return VORNUSB_PassPowerIrpDown(device, irp, VORNUSB_PowerUpComplete);
    return QueueOrRefuse(device, irp, VORNUSB_SetDevicePowerWorker);
}

// Takes one of three ways: to a worker when selective suspend is in the way, to a worker when the
// driver has a NotifySystemPower hook, or straight down after recording the new system state here.
NTSTATUS SystemSet(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, SYSTEM_POWER_STATE system) {
    // Saved before the next lines replace it, for the selective-suspend test.
    const DEVICE_POWER_STATE oldNotified = extension->NotifiedDevicePowerState;
    const DEVICE_POWER_STATE state = DeviceStateFor(extension, system);
    extension->NotifiedDevicePowerState = state;
    if (SelectiveSuspendInTheWay(extension, oldNotified, state)) {
        NTSTATUS status = QueueOrRefuse(device, irp, VORNUSB_SystemPowerWorker);
        if (status == STATUS_PENDING) {
            VORNUSB_LogState(&extension->EventLog, VORNUSB_SS_WAKING, NULL, 0, VORNUSB_LOG_SS_CANCELLED_BY_SET);
            VORNUSB_CancelSelectiveSuspend(extension);
        }
        return status;
    }
    // The hook runs at PASSIVE_LEVEL on the worker.
    if (extension->Descriptor->NotifySystemPower != NULL)
        return QueueOrRefuse(device, irp, VORNUSB_SystemPowerWorker);
    // The old state is kept before it is overwritten. This happens on the direct path alone; both
    // worker paths have returned without changing either field.
    extension->PreviousSystemPowerState = extension->SystemPowerState;
    extension->SystemPowerState = system;
    // At shutdown the device is stopped before the IRP goes down, while the lower drivers still
    // have power to handle the stop requests.
    if (system == PowerSystemShutdown) {
        VORNUSB_CancelWaitWake(extension);
        VORNUSB_AcquireDeviceMutex(extension);
        VORNUSB_StopDevice(device);
        VORNUSB_ReleaseDeviceMutex(extension);
        // Set after the stop, because VORNUSB_StopDevice skips the request that unconfigures the
        // device once Gone is TRUE.
        extension->Gone = TRUE;
    }
    return VORNUSB_PassPowerIrpDown(device, irp, VORNUSB_SystemPowerIrpComplete);
}

}  // namespace

// The wait is non-alertable and has no timeout, so its result needs no check. The thread that
// acquires the mutex has to be the one that releases it.
void VORNUSB_AcquireDeviceMutex(VORNUSB_DEVICE_EXTENSION *extension) {
    KeWaitForSingleObject(&extension->DeviceMutex, Executive, KernelMode, FALSE, NULL);
}

void VORNUSB_ReleaseDeviceMutex(VORNUSB_DEVICE_EXTENSION *extension) { KeReleaseMutex(&extension->DeviceMutex, FALSE); }

NTSTATUS VORNUSB_QueryDevicePower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE state) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_QUERY_POWER_HOOK *hook = extension->Descriptor->QueryDevicePowerState;
    // A hook replaces the default rule entirely, so the open-handle count then has no say.
    if (hook != NULL) return hook(device, system, state);
    // With one handle open, D2 gives STATUS_DEVICE_BUSY and D0 gives success.
    // PowerDeviceUnspecified, for a system state without a table entry, counts as not D0 and is
    // busy too.
    return state != PowerDeviceD0 && extension->OpenHandleCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

// SystemQuery and DeviceQuery call this with the device mutex held, so the hook runs under it. A
// repeated grant of the same state returns early and does not call the hook again.
void VORNUSB_NoteGrantedPowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (state == extension->NotifiedDevicePowerState) return;
    // Stored before the hook is called, so a hook that looks at the extension sees the new state.
    extension->NotifiedDevicePowerState = state;
    if (extension->Descriptor->DevicePowerStateChanged != NULL)
        extension->Descriptor->DevicePowerStateChanged(device, state);
}

void VORNUSB_StartNextPowerIrp(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    VORNUSB_COMPANION_SERVICES *services = ServicesOf(extension);
    if (services != NULL && services->PoStartNextPowerIrp != NULL) services->PoStartNextPowerIrp(irp);
}

// The next power IRP is started and the log written while the IRP is still owned here; after
// IoCompleteRequest it must not be touched. The request's counts are not released, which is left
// to the caller.
NTSTATUS VORNUSB_CompletePowerIrp(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_StartNextPowerIrp(extension, irp);
    irp->IoStatus.Status = status;
    VORNUSB_LogIrp(&extension->EventLog, irp, 2, (ULONG64)(ULONG)status, VORNUSB_LOG_POWER_DISPATCH_COMPLETED);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS VORNUSB_RefusePowerIrp(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_LogIrp(&extension->EventLog, irp, 2, (ULONG64)(ULONG)status, VORNUSB_LOG_POWER_REFUSED);
    VORNUSB_CompletePowerIrp(device, irp, status);
    // Comes last: until then the request's count in flight keeps the device in use while the
    // extension is still read.
    VORNUSB_ReleasePowerRequest(extension);
    return status;
}

NTSTATUS VORNUSB_PassPowerIrpDown(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_COMPANION_SERVICES *services = ServicesOf(extension);
    VORNUSB_LogIrp(&extension->EventLog, irp, 3, (ULONG64)(ULONG_PTR)routine,
                   routine != NULL ? VORNUSB_LOG_POWER_PASSED_WITH_ROUTINE : VORNUSB_LOG_POWER_PASSED);
    // The lower driver reads its parameters from the next stack location, which stays unset
    // without this copy. The copy also leaves that location free to take a completion routine.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The context exists for every device and never lacks the routine (the
    // driver context fails without it).
    VORNUSB_PO_CALL_DRIVER *callDriver = services->PoCallDriver;
    if (routine == NULL) {
        // Has to happen before the call, because without a completion routine the IRP is out of
        // reach once it has gone down.
        VORNUSB_StartNextPowerIrp(extension, irp);
        NTSTATUS status = callDriver(extension->LowerDeviceObject, irp);
        // Released after the call, so the request still counts as in flight while the lower driver
        // runs.
        VORNUSB_ReleasePowerRequest(extension);
        return status;
    }
    // Marked before the call because STATUS_PENDING is returned whatever the lower driver answers,
    // and the mark and the return value have to agree.
    IoMarkIrpPending(irp);
    IoSetCompletionRoutine(irp, routine, device, TRUE, TRUE, TRUE);
    // The result is dropped on purpose: the routine runs on success, error and cancel, and it sees
    // the final status and releases the request.
    callDriver(extension->LowerDeviceObject, irp);
    return STATUS_PENDING;
}

// Sorts the IRP by minor function and, for queries and sets, by device or system type. Each branch
// hands the IRP to exactly one routine that completes it, passes it down or queues it, so nothing
// here touches it afterwards.
NTSTATUS VORNUSB_DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    // Completed by hand, since VORNUSB_RefusePowerIrp reads the log, the services and the counts
    // from the extension.
    if (extension == NULL) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_POWER) return VORNUSB_RefusePowerIrp(device, irp, STATUS_INVALID_PARAMETER);
    switch (stack->MinorFunction) {
        case IRP_MN_WAIT_WAKE:
            return VORNUSB_DispatchWaitWake(device, irp);
        case IRP_MN_POWER_SEQUENCE:
            return VORNUSB_RefusePowerIrp(device, irp, STATUS_INVALID_PARAMETER);
        case IRP_MN_QUERY_POWER:
        case IRP_MN_SET_POWER: {
            const BOOLEAN query = stack->MinorFunction == IRP_MN_QUERY_POWER;
            // Copied out first, since the handlers work with the plain state value and the IRP may
            // be gone by the time they return.
            const POWER_STATE requested = stack->Parameters.Power.State;
            const ULONG type = VORNUSB_PowerTypeOf(stack);
            if (type == (ULONG)DevicePowerState)
                return query ? DeviceQuery(device, extension, irp, requested.DeviceState)
                             : DeviceSet(device, extension, irp, requested.DeviceState);
            if (type == (ULONG)SystemPowerState)
                return query ? SystemQuery(device, extension, irp, requested.SystemState)
                             : SystemSet(device, extension, irp, requested.SystemState);
            // A type that is neither device nor system is not judged here; the lower drivers
            // decide.
            return VORNUSB_PassPowerIrpDown(device, irp, NULL);
        }
        // Power minors this driver does not know still have to reach the lower drivers, so they
        // are passed down and not completed here.
        default:
            return VORNUSB_PassPowerIrpDown(device, irp, NULL);
    }
}
