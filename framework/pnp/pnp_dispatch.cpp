// IRP_MJ_PNP on the NT and 98 families.
#include "framework/pnp/pnp_dispatch.h"

#include "framework/device/device_interfaces.h"
#include "framework/device/device_naming.h"
#include "framework/pnp/disconnect_check.h"
#include "framework/gate/io_count.h"
#include "framework/gate/pending_irp_queue.h"
#include "framework/pnp/pnp_requests.h"
#include "framework/power/power.h"
#include "framework/power/selective_suspend.h"
#include "framework/pnp/start_stop.h"
#include "framework/power/wait_wake.h"

namespace {

// From version 5 on, Start resets the selective suspend fields, a cancelled query restores them
// and Remove cancels the idle timer. Below it those steps are skipped, although
// VORNUSB_StopSelectiveSuspend is still called.
constexpr ULONG kFirstSelectiveSuspendVersion = 5;
// Version 11 has Removable cleared in the capabilities answer; version 12 keeps whatever the lower
// drivers reported.
constexpr ULONG kRemovableKeptFromVersion = 12;
// Reason bits for VORNUSB_StopSelectiveSuspend: Stop passes 0x100, while both queries, removal and
// surprise removal pass 0x200.
constexpr ULONG kSsStopped = 0x100, kSsQueryOrRemove = 0x200;

// Without a driver context the version reads as 0, which is below both thresholds, so such a
// device is treated like an old system.
ULONG SystemVersionOf(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DriverContext != NULL ? extension->DriverContext->Services.SystemVersion : 0;
}

// Any nonzero RemoteWakeEnabled leads to a cancel, but Start arms a wait-wake only for exactly 1.
void CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension->RemoteWakeEnabled != 0) VORNUSB_CancelWaitWake(extension);
}

// Runs before VORNUSB_StopSelectiveSuspend in both queries, in Stop and in Remove. The out flag is
// dropped because these callers go on the same way whether or not a resume took place. Surprise
// removal leaves this step out.
void ResumeSteps(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    BOOLEAN resumed = FALSE;
    VORNUSB_ResumeSteps(device, extension, &resumed);
}

// A cancelled query gives selective suspend back what its stop took: the
// configured word (with whatever else is under way) and idle detection.
void RestoreSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension) {
    if (SystemVersionOf(extension) < kFirstSelectiveSuspendVersion || extension->SsConfiguredFlags == 0) return;
    VORNUSB_SetSsFlags(extension, extension->SsConfiguredFlags);
    if (extension->SsConfiguredFlags & VORNUSB_SS_IDLE_TIMER) VORNUSB_StartIdleTimer(extension);
}

// Undoes the hold of a query. HoldState changes first so that the replay already runs under the
// open state.
void Release(VORNUSB_DEVICE_EXTENSION *extension, PDEVICE_OBJECT device) {
    extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
    VORNUSB_ReplayQueuedIrps(device);
}

// The lower drivers must have started the device before the function layer may use it, so the IRP
// goes down first and is waited for. It then belongs to this handler again, which completes it on
// success and on failure alike.
NTSTATUS Start(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(extension->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        status = VORNUSB_StartDevice(device);
        // STATUS_PENDING counts as a success for NT_SUCCESS. Left as it is, it would mark the
        // device started and complete the IRP with a pending status, so it becomes a failure here.
        if (status == STATUS_PENDING) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        VORNUSB_SetPnpState(extension, VORNUSB_PNP_STARTED);
        extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
        // The wait-wake fields are cleared before arming, so that a claim or request left from an
        // earlier run is not taken for the new one's.
        extension->WaitWakeIrp = NULL;
        extension->WaitWakeCompletionClaim = 0;
        extension->WaitWakeRequested = 0;
        if (extension->RemoteWakeEnabled == 1) VORNUSB_ArmWaitWake(extension);
        VORNUSB_ReplayQueuedIrps(device);
        if (SystemVersionOf(extension) >= kFirstSelectiveSuspendVersion) {
            // A start begins with no suspend in progress, whatever an earlier
            // stop left behind.
            extension->SsState = VORNUSB_SS_ACTIVE;
            extension->SsFlags = extension->SsConfiguredFlags;
            if (extension->SsFlags & VORNUSB_SS_IDLE_TIMER) {
                VORNUSB_StartIdleTimer(extension);
                extension->SsBusyCount = 0;
            }
        }
    }
    return VORNUSB_CompletePnp(irp, status);
}

// Without a hook the answer depends on open handles: one open handle gives STATUS_DEVICE_BUSY. A
// refusal returns before any state, wait-wake or queue change, so it needs no undoing.
NTSTATUS QueryRemove(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    NTSTATUS status;
    if (descriptor->QueryRemoveDevice != NULL)
        status = descriptor->QueryRemoveDevice(device);
    else
        status = extension->OpenHandleCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return VORNUSB_CompletePnp(irp, status);
    // Remembers the state to return to: from STARTED (1) this leaves PnpState 4 and
    // PreviousPnpState 1, and CancelRemove goes back to 1.
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_REMOVE_PENDING);
    CancelWaitWake(extension);
    ResumeSteps(device, extension);
    VORNUSB_StopSelectiveSuspend(extension, extension->DriverContext, kSsQueryOrRemove);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The hold must come before the drain; otherwise requests arriving meanwhile could keep the
    // count up and the wait going.
    extension->PendingIrpQueue.HoldState = VORNUSB_HOLD;
    VORNUSB_DrainForQuery(extension);
    // TRUE announces the pending removal once nothing is in flight; CancelRemove calls the same
    // hook with FALSE.
    if (descriptor->RemovePending != NULL) descriptor->RemovePending(device, TRUE);
    return VORNUSB_PassPnpDown(extension, irp);
}

// Tears the device down in a fixed order: close the queue, end wake and suspend activity, flush
// parked requests, wait for the running ones, stop and pass the IRP down, then delete. Each step
// relies on the one before it, and neither the IRP nor the device may be used once its own step is
// over.
NTSTATUS Remove(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    extension->PendingIrpQueue.HoldState = VORNUSB_REMOVED;
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_REMOVED);
    CancelWaitWake(extension);
    ResumeSteps(device, extension);
    VORNUSB_StopSelectiveSuspend(extension, extension->DriverContext, kSsQueryOrRemove);
    if (SystemVersionOf(extension) >= kFirstSelectiveSuspendVersion && extension->SsConfiguredFlags != 0) {
        extension->IdleTimer.Disabled = TRUE;
        VORNUSB_CancelTimer(&extension->IdleTimer);
    }
    VORNUSB_ReplayQueuedIrps(device);
    // The PnP wrapper takes no count for a removal; this waits for every
    // other request to leave.
    VORNUSB_DrainIoForRemove(extension);
    // The IRP has been handed on when this returns, so only the saved status is used from here.
    NTSTATUS status = VORNUSB_FinishRemove(device, irp);
    // Set before the delete: afterwards the extension may be gone. A device
    // with a handle still open stays in this state until its last close.
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_REMOVE_FINISHED);
    VORNUSB_WaitForLateRequests(extension);
    VORNUSB_DeleteDevice(device);
    return status;
}

NTSTATUS CancelRemove(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    // A cancel can arrive without a pending query here, for instance after this driver itself
    // refused the query. There is nothing to undo then, and the IRP goes down as a success.
    if (extension->PnpState != VORNUSB_PNP_REMOVE_PENDING) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        return VORNUSB_PassPnpDown(extension, irp);
    }
    // The lower drivers have to be back in operation before held requests are let through to them,
    // so the cancel is waited for first.
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(extension->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
        // The state is read again because it may have changed during the wait. The argument is
        // evaluated before the call overwrites PreviousPnpState, so 4 with previous 1 ends as 1
        // with previous 4.
        if (extension->PnpState == VORNUSB_PNP_REMOVE_PENDING)
            VORNUSB_SetPnpState(extension, extension->PreviousPnpState);
        VORNUSB_ReplayQueuedIrps(device);
        if (extension->Descriptor->RemovePending != NULL) extension->Descriptor->RemovePending(device, FALSE);
        RestoreSelectiveSuspend(extension);
    }
    return VORNUSB_CompletePnp(irp, status);
}

// Releases the function layer before the IRP goes down, while the lower drivers still serve the
// device.
NTSTATUS Stop(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_STOPPED);
    ResumeSteps(device, extension);
    VORNUSB_StopSelectiveSuspend(extension, extension->DriverContext, kSsStopped);
    CancelWaitWake(extension);
    // A query-stop without its own hook has run the descriptor's StopDevice
    // already; the sequence then finds the device not started.
    NTSTATUS status = VORNUSB_StopDevice(device);
    if (!NT_SUCCESS(status)) return VORNUSB_CompletePnp(irp, status);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return VORNUSB_PassPnpDown(extension, irp);
}

NTSTATUS QueryStop(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    // Selective suspend ends before the hold and this query's waits: an idle
    // power-down starting meanwhile would drain against the query's count
    // while the query's drain waits for the power-down. A power-up it still
    // brings ends the hold, so the hold comes after it.
    ResumeSteps(device, extension);
    VORNUSB_StopSelectiveSuspend(extension, extension->DriverContext, kSsQueryOrRemove);
    extension->PendingIrpQueue.HoldState = VORNUSB_HOLD;
    LARGE_INTEGER delay;
    // A negative value is a relative time in units of 100 ns: 1,000,000 units make 100 ms.
    delay.QuadPart = -1000000;  // 100 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    NTSTATUS status;
    // Decides who stops the function layer. With a hook, the hook only answers and
    // IRP_MN_STOP_DEVICE does the stopping; without one, a successful query already calls
    // StopDevice below.
    const BOOLEAN ownQuery = descriptor->QueryStopDevice != NULL;
    if (ownQuery)
        status = descriptor->QueryStopDevice(device);
    else
        status = extension->OpenHandleCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && !ownQuery) {
        // The default answer stops the function layer, but only once nothing
        // is in flight any more, and only once: STOP then finds it stopped.
        VORNUSB_DrainForQuery(extension);
        // NotStarted is set only after StopDevice succeeded, so a failed stop still counts as a
        // started device.
        if (!extension->NotStarted) {
            status = descriptor->StopDevice(device);
            if (NT_SUCCESS(status)) extension->NotStarted = TRUE;
        }
    }
    // Suspend and queue were changed before the answer was known, so a refusal has to put both
    // back. PnpState is still untouched at this point and needs no restoring.
    if (!NT_SUCCESS(status)) {
        Release(extension, device);
        RestoreSelectiveSuspend(extension);
        return VORNUSB_CompletePnp(irp, status);
    }
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_STOP_PENDING);
    CancelWaitWake(extension);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The default path has drained above, before its StopDevice call. Either way the drain is over
    // before StopPending is told and the IRP goes down.
    if (ownQuery) VORNUSB_DrainForQuery(extension);
    if (descriptor->StopPending != NULL) descriptor->StopPending(device, TRUE);
    return VORNUSB_PassPnpDown(extension, irp);
}

// Reverses QueryStop from the bottom up: lower drivers first, then the state, the function layer,
// the queue and selective suspend. If the lower drivers fail the request, the device stays as the
// query left it.
NTSTATUS CancelStop(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    if (extension->PnpState != VORNUSB_PNP_STOP_PENDING) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        return VORNUSB_PassPnpDown(extension, irp);
    }
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(extension->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        if (extension->PnpState == VORNUSB_PNP_STOP_PENDING)
            VORNUSB_SetPnpState(extension, extension->PreviousPnpState);
        if (descriptor->StopPending != NULL) descriptor->StopPending(device, FALSE);
        // The default query has stopped the function layer, so it is started again before held
        // requests are replayed to it.
        status = descriptor->StartDevice(device);
        if (NT_SUCCESS(status)) extension->NotStarted = FALSE;
        // Reached even when StartDevice failed, so held requests do not stay parked; the failure
        // is reported through the IRP.
        Release(extension, device);
        RestoreSelectiveSuspend(extension);
    }
    return VORNUSB_CompletePnp(irp, status);
}

NTSTATUS QueryRelations(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack) {
    // A query for the target device relation doubles as an occasion to look at the port, without
    // the poller having to run.
    if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation && extension->DisconnectHook != NULL)
        VORNUSB_CheckDisconnected(extension);
    VORNUSB_QUERY_RELATIONS_HOOK *hook = extension->Descriptor->QueryDeviceRelations;
    if (hook == NULL) return VORNUSB_PassPnpDown(extension, irp);
    // Preset to TRUE, so a hook that leaves the flag alone gets its IRP completed here with the
    // status it returned. A hook that clears it has taken over the IRP and must finish it itself.
    BOOLEAN complete = TRUE;
    NTSTATUS status = hook(extension, irp, stack, &complete);
    if (complete) VORNUSB_CompletePnp(irp, status);
    return status;
}

// A hook that may answer: its non-negative result becomes the status, and
// the request goes down either way.
NTSTATUS AnswerAndPass(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, NTSTATUS result) {
    if (NT_SUCCESS(result)) irp->IoStatus.Status = result;
    return VORNUSB_PassPnpDown(extension, irp);
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp,
                           PIO_STACK_LOCATION stack) {
    PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == NULL) return VORNUSB_CompletePnp(irp, STATUS_INVALID_PARAMETER);
    // Size and Version both zero mean the sender did not prepare the block. It then gets the usual
    // defaults, with 0xFFFFFFFF standing for an unknown address and UI number; a prepared block is
    // passed on unchanged.
    if (capabilities->Size == 0 && capabilities->Version == 0) {
        RtlZeroMemory(capabilities, sizeof *capabilities);
        capabilities->Size = sizeof *capabilities;
        capabilities->Version = 1;
        capabilities->Address = 0xFFFFFFFF;
        capabilities->UINumber = 0xFFFFFFFF;
    }
    // The completion routine may run after the dispatcher has dropped its own count. This second
    // count keeps the removal's drain waiting until the routine is done with the extension.
    VORNUSB_IncrementIoCount(extension);  // dropped by the completion routine
    // Copied rather than skipped, because the completion routine is set in the next stack
    // location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, VORNUSB_CapabilitiesComplete, device, TRUE, TRUE, TRUE);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

// Marks the device as gone but deletes nothing: that is left to the later IRP_MN_REMOVE_DEVICE.
// The queue closes before the hook runs, and parked requests are replayed only after Gone is set.
NTSTATUS SurpriseRemoval(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    if (extension->DisconnectPoller.Callback != NULL) VORNUSB_StopPeriodicTimer(&extension->DisconnectPoller);
    extension->PendingIrpQueue.HoldState = VORNUSB_REMOVED;
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_SURPRISE_REMOVED);
    CancelWaitWake(extension);
    VORNUSB_StopSelectiveSuspend(extension, extension->DriverContext, kSsQueryOrRemove);
    extension->Gone = TRUE;
    // A SurpriseRemoval hook replaces the default withdrawal of names and interfaces;
    // VORNUSB_FinishRemove withdraws them at removal in any case.
    if (extension->Descriptor->SurpriseRemoval != NULL)
        extension->Descriptor->SurpriseRemoval(device);
    else
        VORNUSB_UnpublishDevice(extension);
    VORNUSB_ReplayQueuedIrps(device);
    KeSetEvent(&extension->SurpriseRemovedEvent, IO_NO_INCREMENT, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return VORNUSB_PassPnpDown(extension, irp);
}

// Each case must finish the IRP exactly once, by completing it or sending it down, because the
// dispatcher only returns the status afterwards.
NTSTATUS HandleMinor(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp,
                     PIO_STACK_LOCATION stack) {
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return Start(device, extension, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return QueryRemove(device, extension, irp);
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return CancelRemove(device, extension, irp);
        case IRP_MN_STOP_DEVICE:
            return Stop(device, extension, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
            return QueryStop(device, extension, irp);
        case IRP_MN_CANCEL_STOP_DEVICE:
            return CancelStop(device, extension, irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return QueryRelations(extension, irp, stack);
        case IRP_MN_QUERY_INTERFACE:
            if (descriptor->QueryInterface == NULL) return VORNUSB_PassPnpDown(extension, irp);
            return AnswerAndPass(extension, irp, descriptor->QueryInterface(extension, irp, stack));
        case IRP_MN_QUERY_CAPABILITIES:
            return QueryCapabilities(device, extension, irp, stack);
        case IRP_MN_QUERY_ID:
            // This hook receives the IRP for good, unlike QueryInterface and QueryPnpDeviceState,
            // whose IRP is passed down here after they answer.
            if (descriptor->QueryId != NULL) return descriptor->QueryId(device, irp, stack);
            return VORNUSB_PassPnpDown(extension, irp);
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            if (descriptor->QueryPnpDeviceState == NULL) return VORNUSB_PassPnpDown(extension, irp);
            return AnswerAndPass(extension, irp, descriptor->QueryPnpDeviceState(device, irp, stack));
        case IRP_MN_SURPRISE_REMOVAL:
            return SurpriseRemoval(device, extension, irp);
        default:
            // PnP minors without a case go down with their status unchanged, as WDM requires of a
            // driver that does not handle them.
            return VORNUSB_PassPnpDown(extension, irp);
    }
}

}  // namespace

// Keeps one step of history only: a second change before a cancel overwrites the state the cancel
// would return to.
void VORNUSB_SetPnpState(VORNUSB_DEVICE_EXTENSION *extension, ULONG state) {
    extension->PreviousPnpState = extension->PnpState;
    extension->PnpState = state;
}

// Gives up this driver's stack location, so no completion routine can be set and the IRP must not
// be touched after the call.
NTSTATUS VORNUSB_PassPnpDown(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

// Returns the argument instead of reading the IRP, which may already be freed once
// IoCompleteRequest has run.
NTSTATUS VORNUSB_CompletePnp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The wait could not end while the handler's own count stood. Taking it again keeps the balance
// for the decrement the dispatcher makes after the handler returns.
void VORNUSB_DrainForQuery(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_DecrementIoCount(extension);
    VORNUSB_WaitForIoDrained(extension);
    VORNUSB_IncrementIoCount(extension);
}

NTSTATUS VORNUSB_DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || irp == NULL) return STATUS_INVALID_PARAMETER;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_PNP) return VORNUSB_CompletePnp(irp, STATUS_INVALID_PARAMETER);
    // A removal deletes the device: it takes no count it would have to give
    // back to a deleted extension.
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) return Remove(device, extension, irp);
    VORNUSB_IncrementIoCount(extension);
    NTSTATUS status = HandleMinor(device, extension, irp, stack);
    VORNUSB_DecrementIoCount(extension);
    return status;
}

// Works from the context, which is the device QueryCapabilities passed in, and ignores the device
// argument.
NTSTATUS VORNUSB_CapabilitiesComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    PDEVICE_OBJECT self = (PDEVICE_OBJECT)context;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(self);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // The port can go at any time and says so; only the newest systems show
    // a removable device as such.
    if (SystemVersionOf(extension) < kRemovableKeptFromVersion) capabilities->Removable = FALSE;
    capabilities->SurpriseRemovalOK = TRUE;
    // The routine lets completion continue, so it has to carry the pending mark up to its own
    // stack location itself.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // Only a successful answer updates the stored sleep state; after a failure the earlier value
    // stands.
    if (NT_SUCCESS(irp->IoStatus.Status)) extension->SleepDevicePowerState = VORNUSB_SleepDeviceStateFrom(capabilities);
    NTSTATUS status = irp->IoStatus.Status;
    // Last use of the extension: with this count gone, a waiting removal may go on and delete the
    // device. The status was read beforehand for the same reason of order.
    VORNUSB_DecrementIoCount(extension);
    return status;
}

NTSTATUS VORNUSB_FinishRemove(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    // Stopped before the IRP goes down, while the lower drivers can still carry out requests the
    // stop may need.
    VORNUSB_StopDevice(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (irp != NULL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        // With no device below there is nobody to pass the IRP to, so it is completed here. With
        // no IRP at all, only the stop and the withdrawal take place.
        if (extension->LowerDeviceObject != NULL)
            status = VORNUSB_PassPnpDown(extension, irp);
        else
            status = VORNUSB_CompletePnp(irp, STATUS_SUCCESS);
    }
    extension->Gone = TRUE;
    VORNUSB_UnpublishDevice(extension);
    return status;
}
