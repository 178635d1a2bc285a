// A child's PnP requests: its PnP state, the bus context's children
// counters, and the answers the child gives itself. Every request is
// completed here except the two passed to the bus device's stack.
#include "bus/children/children.h"

#include "bus/power/bus_power.h"
#include "bus/urbs/child_urbs.h"

namespace {

const ULONG kIdleGraceMs = 30000;

// Returns the parameter and not the request's field, because the request may be gone once it is
// completed.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Keeps one step of history, from which the two cancel requests restore the state before the
// query.
void SetState(VORNUSB_DEVICE_EXTENSION *child, ULONG state) {
    child->PreviousPnpState = child->PnpState;
    child->PnpState = state;
}

BOOLEAN SuspendActive(const VORNUSB_DEVICE_EXTENSION *bus) { return bus->SsFlags != 0; }

// The bus device asleep in selective suspend is brought back before the
// child's request is served.
void ResumeBus(VORNUSB_DEVICE_EXTENSION *bus, PIRP irp) {
    // Either power state at the sleep level is enough to count as asleep, so a transition that has
    // reached just one of the two fields is covered too.
    const DEVICE_POWER_STATE sleep = bus->SleepDevicePowerState;
    if (!SuspendActive(bus) || bus->SsState == 0 ||
        (bus->DevicePowerState != sleep && bus->NotifiedDevicePowerState != sleep))
        return;
    // The first call reports through `resumed`, and the last two act on it, so the order of the
    // four calls matters.
    BOOLEAN resumed = FALSE;
    VORNUSB_ResumeForRequest(bus->DeviceObject, bus, bus->DriverContext, &resumed);
    VORNUSB_FinishPendingResume(bus->DeviceObject, bus);
    VORNUSB_ClearSuspendedFlag(bus, bus->DriverContext, resumed);
    VORNUSB_RestartIdleTimerAfterRequest(bus, bus->DriverContext, resumed, irp);
}

// Turns the grace period into idle timer ticks and adds it to what is left: an interval of 5000
// gives 6 ticks, one above 30000 gives none. The zero test also guards the division.
void AddIdleGrace(VORNBUS_BUS_CONTEXT *context) {
    VORNUSB_DEVICE_EXTENSION *bus = context->Extension;
    if (SuspendActive(bus) && bus->IdleDetectionInterval != 0)
        InterlockedExchangeAdd((volatile LONG *)&context->IdleGraceTicks, (LONG)(kIdleGraceMs / bus->IdleDetectionInterval));
}

// The counters move only with the child's flags, so a start, stop,
// surprise removal and remove in any order leave them balanced.
void CountStarted(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *function) {
    if (!function->ChildCountedStarted) {
        function->ChildCountedStarted = TRUE;
        InterlockedIncrement(&context->StartedChildren);
        InterlockedDecrement(&context->UnstartedChildren);
    }
    // Being fresh is tracked apart from being started: a remove makes a child fresh again, a stop
    // does not.
    if (function->ChildCountedFresh) {
        function->ChildCountedFresh = FALSE;
        InterlockedDecrement(&context->FreshChildren);
    }
}

// TRUE when the child counted as started.
BOOLEAN CountUnstarted(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *function) {
    if (!function->ChildCountedStarted) return FALSE;
    function->ChildCountedStarted = FALSE;
    InterlockedDecrement(&context->StartedChildren);
    InterlockedIncrement(&context->UnstartedChildren);
    return TRUE;
}

void CountFresh(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *function) {
    if (function->ChildCountedFresh) return;
    function->ChildCountedFresh = TRUE;
    InterlockedIncrement(&context->FreshChildren);
}

// The lower stack gets this request with its stack location unchanged and completes it, so the
// caller must not touch or complete it afterwards.
NTSTATUS PassToStack(VORNUSB_DEVICE_EXTENSION *child, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(child->LowerDeviceObject, irp);
}

}  // namespace

// Screens out missing, orphaned and removed children, wakes the bus device, then lets each case
// choose a status that the single exit at the end completes. Cases that return early have given
// the request away.
NTSTATUS VORNBUS_ChildDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *child = VORNUSB_ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    // With no bus or function behind it, a child can serve nothing but its own removal, and here
    // that removal really deletes the device.
    if (child->Missing || context == NULL || function == NULL) {
        if (stack->MinorFunction != IRP_MN_REMOVE_DEVICE) return Complete(irp, STATUS_INVALID_PARAMETER);
        SetState(child, VORNUSB_PNP_REMOVED);
        Complete(irp, STATUS_SUCCESS);
        VORNBUS_DeleteChild(device);
        // A constant is returned because neither the request nor the child may be used any more.
        return STATUS_SUCCESS;
    }
    if (child->PnpState == VORNUSB_PNP_REMOVED) return Complete(irp, STATUS_DELETE_PENDING);
    VORNUSB_DEVICE_EXTENSION *bus = context->Extension;
    // Any minor request but the relations query wakes the bus device, even one that the child
    // answers from memory.
    if (stack->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS) ResumeBus(bus, irp);

    // Starting from the status the request came with means that a minor code not handled below is
    // completed unchanged, as PnP requires of a bus driver.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        SetState(child, VORNUSB_PNP_STARTED);
        CountStarted(context, function);
        function->ChildRemoveOwed = TRUE;
        // Must follow CountStarted, which may have just taken this child out of FreshChildren.
        // Once no fresh child is left there is nothing more to wait for, so a remaining grace of 6
        // ticks drops to 1, while 0 or 1 stays.
        if (SuspendActive(bus) && context->FreshChildren == 0 && context->IdleGraceTicks > 1)
            context->IdleGraceTicks = 1;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // Grace is added at the query and again at the remove if the child still counts as
        // started, so at 6 ticks each the pair adds 12.
        AddIdleGrace(context);
        SetState(child, VORNUSB_PNP_REMOVE_PENDING);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // A removed child's MCPC link would lock its siblings out.
        VORNBUS_ReleaseMcpcOwnership(function);
        // A child that was already stopped or surprise-removed returns FALSE here and adds no
        // further grace.
        if (CountUnstarted(context, function)) AddIdleGrace(context);
        function->Started = FALSE;
        function->ChildRemoveOwed = FALSE;
        CountFresh(context, function);
        // Still reported by the bus: the child stays and may start again.
        SetState(child, VORNUSB_PNP_ADDED);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // A cancel may arrive without this child having seen the query; its state then stays as it
        // is.
        if (child->PnpState == VORNUSB_PNP_REMOVE_PENDING) SetState(child, child->PreviousPnpState);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        // The result is ignored: unlike a remove, a stop adds no idle grace.
        CountUnstarted(context, function);
        function->Started = FALSE;
        SetState(child, VORNUSB_PNP_STOPPED);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        SetState(child, VORNUSB_PNP_STOP_PENDING);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (child->PnpState == VORNUSB_PNP_STOP_PENDING) SetState(child, child->PreviousPnpState);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = VORNBUS_ChildQueryDeviceRelations(child, irp, stack);
        break;
    case IRP_MN_QUERY_INTERFACE:
    case IRP_MN_QUERY_BUS_INFORMATION:
        // Returns without Complete, since the lower stack completes the request and a second
        // completion would crash the system.
        return PassToStack(child, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        status = VORNBUS_ChildQueryCapabilities(child, irp, stack);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = VORNBUS_ChildQueryDeviceText(child, irp, stack->Parameters.QueryDeviceText.DeviceTextType,
                                              stack->Parameters.QueryDeviceText.LocaleId);
        break;
    case IRP_MN_QUERY_ID:
        status = VORNBUS_ChildQueryId(child, irp, stack->Parameters.QueryId.IdType);
        break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // The PnP manager sends this query after a successful start, so the function is marked
        // started here and not in the start case. The status is left as it came.
        function->Started = TRUE;
        break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        // Refuses to have the child on the path of a paging, hibernation or dump file.
        status = STATUS_UNSUCCESSFUL;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        SetState(child, VORNUSB_PNP_SURPRISE_REMOVED);
        VORNBUS_ReleaseMcpcOwnership(function);
        // Marks the whole bus as gone, not just this child, since all children share the context.
        context->BusState = VORNBUS_STATE_GONE;
        if (SuspendActive(bus)) VORNBUS_CompleteChildIdleRequests(context);
        function->Started = FALSE;
        // A child gone by surprise no longer counts as started; its
        // remove then finds nothing left to undo.
        CountUnstarted(context, function);
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return Complete(irp, status);
}
