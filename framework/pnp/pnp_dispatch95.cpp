// IRP_MJ_PNP on the oldest family (system version code 1): no wait-wake, no
// selective suspend, no identity or device-state queries, and two power
// minors of its own.
#include "framework/pnp/pnp_dispatch.h"

#include "framework/device/device_interfaces.h"
#include "framework/gate/io_count.h"
#include "framework/gate/pending_irp_queue.h"
#include "framework/pnp/pnp_requests.h"
#include "framework/power/power.h"
#include "framework/pnp/start_stop.h"

namespace {

// The oldest family's device-power and power-policy minors.
constexpr UCHAR kMinorDevicePower = 0x17;
// Both values have a meaning of their own here. In the NT headers 0x17 is IRP_MN_SURPRISE_REMOVAL,
// so this family's minors need a switch separate from the one in VORNUSB_DispatchPnp.
constexpr UCHAR kMinorPowerPolicy = 0x18;

// Waits for the lower drivers before starting the function layer, then opens the queue and replays
// what was parked before the start. A failure at either step leaves state and queue as they were
// and is reported in the IRP.
NTSTATUS Start(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(extension->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        status = VORNUSB_StartDevice(device);
        // A pending result would pass NT_SUCCESS and be taken for a finished start, so it is
        // turned into a failure.
        if (status == STATUS_PENDING) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        VORNUSB_SetPnpState(extension, VORNUSB_PNP_STARTED);
        extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
        VORNUSB_ReplayQueuedIrps(device);
    }
    return VORNUSB_CompletePnp(irp, status);
}

// The hook decides, or else the count of open handles. The answer comes before any change, so a
// refusal leaves the device running as it was.
NTSTATUS QueryRemove(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    NTSTATUS status = descriptor->QueryRemoveDevice != NULL
                          ? descriptor->QueryRemoveDevice(device)
                          : (extension->OpenHandleCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return VORNUSB_CompletePnp(irp, status);
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_REMOVE_PENDING);
    // New requests are held first, so that the drain waits only for those already under way.
    extension->PendingIrpQueue.HoldState = VORNUSB_HOLD;
    VORNUSB_DrainForQuery(extension);
    if (descriptor->RemovePending != NULL) descriptor->RemovePending(device, TRUE);
    return VORNUSB_PassPnpDown(extension, irp);
}

// Asks first and holds the queue afterwards, unlike the NT and 98 handler, which holds before
// asking. A refusal therefore needs no undoing, and only a failing StopDevice has to open the
// queue again.
NTSTATUS QueryStop(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    const BOOLEAN ownQuery = descriptor->QueryStopDevice != NULL;
    NTSTATUS status = ownQuery ? descriptor->QueryStopDevice(device)
                               : (extension->OpenHandleCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return VORNUSB_CompletePnp(irp, status);
    extension->PendingIrpQueue.HoldState = VORNUSB_HOLD;
    VORNUSB_DrainForQuery(extension);
    if (!ownQuery && !extension->NotStarted) {
        // The default answer stops the function layer once nothing is in
        // flight, and only once: STOP then finds it stopped.
        status = descriptor->StopDevice(device);
        if (!NT_SUCCESS(status)) {
            extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
            VORNUSB_ReplayQueuedIrps(device);
            return VORNUSB_CompletePnp(irp, status);
        }
        // VORNUSB_StopDevice relies on this mark when IRP_MN_STOP_DEVICE follows, and CancelStop
        // clears it after a successful restart.
        extension->NotStarted = TRUE;
    }
    // Set only when the query has succeeded, since CancelStop takes this state as the sign that
    // there is something to undo.
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_STOP_PENDING);
    if (descriptor->StopPending != NULL) descriptor->StopPending(device, TRUE);
    return VORNUSB_PassPnpDown(extension, irp);
}

// The state changes before the stop sequence runs; the IRP goes down only after the sequence has
// succeeded.
NTSTATUS Stop(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_STOPPED);
    NTSTATUS status = VORNUSB_StopDevice(device);
    if (!NT_SUCCESS(status)) return VORNUSB_CompletePnp(irp, status);
    return VORNUSB_PassPnpDown(extension, irp);
}

NTSTATUS CancelRemove(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    // Without a pending query there is nothing to reverse, and the request simply passes through.
    if (extension->PnpState != VORNUSB_PNP_REMOVE_PENDING) return VORNUSB_PassPnpDown(extension, irp);
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(extension->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
        // Checked again because the wait above gives the state time to change; a newer state is
        // then kept.
        if (extension->PnpState == VORNUSB_PNP_REMOVE_PENDING)
            VORNUSB_SetPnpState(extension, extension->PreviousPnpState);
        VORNUSB_ReplayQueuedIrps(device);
        if (extension->Descriptor->RemovePending != NULL) extension->Descriptor->RemovePending(device, FALSE);
    }
    return VORNUSB_CompletePnp(irp, status);
}

NTSTATUS CancelStop(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    if (extension->PnpState != VORNUSB_PNP_STOP_PENDING) return VORNUSB_PassPnpDown(extension, irp);
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(extension->LowerDeviceObject, irp);
    if (NT_SUCCESS(status)) {
        if (extension->PnpState == VORNUSB_PNP_STOP_PENDING)
            VORNUSB_SetPnpState(extension, extension->PreviousPnpState);
        extension->PendingIrpQueue.HoldState = VORNUSB_RUN;
        VORNUSB_ReplayQueuedIrps(device);
        if (descriptor->StopPending != NULL) descriptor->StopPending(device, FALSE);
        status = descriptor->StartDevice(device);
        if (NT_SUCCESS(status)) extension->NotStarted = FALSE;
    }
    return VORNUSB_CompletePnp(irp, status);
}

// Takes no count of its own, as the device is deleted at the end. Gone and the closed queue come
// before the replay and the drain, so replayed requests already meet a removed device.
NTSTATUS Remove(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp) {
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_REMOVED);
    extension->Gone = TRUE;
    // Requests parked before the start would otherwise wait forever.
    extension->PendingIrpQueue.HoldState = VORNUSB_REMOVED;
    VORNUSB_ReplayQueuedIrps(device);
    VORNUSB_DrainIoForRemove(extension);
    VORNUSB_StopAndUnpublish(device);
    // Down while the device is still attached; only then detach and delete.
    NTSTATUS status = VORNUSB_PassPnpDown(extension, irp);
    // Must come before the delete, after which the extension may no longer exist.
    VORNUSB_SetPnpState(extension, VORNUSB_PNP_REMOVE_FINISHED);
    VORNUSB_WaitForLateRequests(extension);
    VORNUSB_DeleteDevice(device);
    return status;
}

// For requests whose answer needs no change: it only drops the count taken before the request went
// down. STATUS_SUCCESS lets the completion continue upwards.
NTSTATUS CountOnlyComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    VORNUSB_DecrementIoCount(VORNUSB_ExtensionOf((PDEVICE_OBJECT)context));
    return STATUS_SUCCESS;
}

// Power-up is announced on the way back, because the device has power only after the lower drivers
// have handled the request. If they fail it, hook and recorded states are left alone.
NTSTATUS DevicePowerD0Complete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    PDEVICE_OBJECT self = (PDEVICE_OBJECT)context;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(self);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        if (extension->Descriptor->SetDevicePower != NULL) extension->Descriptor->SetDevicePower(self, PowerDeviceD0);
        extension->DevicePowerState = PowerDeviceD0;
        extension->NotifiedDevicePowerState = PowerDeviceD0;
    }
    return STATUS_SUCCESS;
}

// The three TRUE values have the routine called on success, error and cancel, so a count it is to
// drop is dropped however the request ends. The device travels as the context, from which the
// routines find the extension.
NTSTATUS PassDownWith(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp,
                      PIO_COMPLETION_ROUTINE routine) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine, device, TRUE, TRUE, TRUE);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS DevicePower(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp,
                     PIO_STACK_LOCATION stack) {
    // The request's first two 32-bit parameter words: what kind of power
    // change (1 the device's) and the state.
    const ULONG *words = (const ULONG *)&stack->Parameters;
    const ULONG kind = words[0];
    const ULONG value = words[1];
    // Only the device's own power change is handled; other kinds pass through without touching the
    // recorded states.
    if (kind != 1) return VORNUSB_PassPnpDown(extension, irp);
    if (value == (ULONG)PowerDeviceD0) return PassDownWith(device, extension, irp, DevicePowerD0Complete);
    // PowerDeviceD1 to PowerDeviceD3 are the values 2 to 4. A value of 3 stays PowerDeviceD2,
    // while 0 or 7 falls outside the range and is treated as PowerDeviceD3, the deepest state.
    DEVICE_POWER_STATE state = value >= (ULONG)PowerDeviceD1 && value <= (ULONG)PowerDeviceD3 ? (DEVICE_POWER_STATE)value
                                                                                    : PowerDeviceD3;
    // Going down, the function layer is told before the IRP leaves, while the device still has
    // power; this is the reverse of the order for D0.
    if (extension->Descriptor->SetDevicePower != NULL) extension->Descriptor->SetDevicePower(device, state);
    extension->DevicePowerState = state;
    extension->NotifiedDevicePowerState = state;
    return VORNUSB_PassPnpDown(extension, irp);
}

}  // namespace

// Every request but a removal is bracketed by one count, which is why the cases break to the
// common decrement instead of returning. The wrong major function is completed with an error
// before any count is taken.
NTSTATUS VORNUSB_DispatchPnp95(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || irp == NULL) return STATUS_INVALID_PARAMETER;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_PNP) return VORNUSB_CompletePnp(irp, STATUS_INVALID_PARAMETER);
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) return Remove(device, extension, irp);
    VORNUSB_IncrementIoCount(extension);
    NTSTATUS status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = Start(device, extension, irp);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            status = QueryRemove(device, extension, irp);
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            status = CancelRemove(device, extension, irp);
            break;
        case IRP_MN_STOP_DEVICE:
            status = Stop(device, extension, irp);
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            status = QueryStop(device, extension, irp);
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            status = CancelStop(device, extension, irp);
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            // With the dispatcher's own count this makes two: one goes at the end of this
            // function, the other when the request completes, whichever happens first.
            VORNUSB_IncrementIoCount(extension);  // dropped by the completion routine
            status = PassDownWith(device, extension, irp, CountOnlyComplete);
            break;
        case kMinorDevicePower:
            status = DevicePower(device, extension, irp, stack);
            break;
        case kMinorPowerPolicy:
            // VORNUSB_ApplyPowerPolicy leaves the IRP to this case: a failure is completed here, a
            // success still has to reach the lower drivers.
            status = VORNUSB_ApplyPowerPolicy(device, irp, stack);
            if (!NT_SUCCESS(status))
                VORNUSB_CompletePnp(irp, status);
            else
                status = VORNUSB_PassPnpDown(extension, irp);
            break;
        default:
            status = VORNUSB_PassPnpDown(extension, irp);
            break;
    }
    VORNUSB_DecrementIoCount(extension);
    return status;
}
