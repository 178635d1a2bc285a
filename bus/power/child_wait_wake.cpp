// The children's IRP_MN_WAIT_WAKE: held by the bus and served by one
// WAIT_WAKE of the bus device, whose completion fans out to every child
// that waits.
#include "bus/power/bus_power.h"

#include "bus/children/children.h"

namespace {

const ULONG kLogHeld = 30;
// Bus log: WAIT_WAKE requested for a child's, re-requested after one
// completed; D0 requested after a wake.
const ULONG kLogWaitWakeForChild = 4;
const ULONG kLogWaitWakeAgain = 8;
const ULONG kLogD0AfterWake = 6;

void CompleteWaitWake(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    VORNBUS_CompleteChildPowerIrp(child, irp, status);
}

// The bus device was woken: back to D0 unless someone already asks for it.
void WakeBusAfterWake(VORNUSB_DEVICE_EXTENSION *bus, NTSTATUS status, LONG busy) {
    if (bus->DevicePowerState == PowerDeviceD0 || bus->SsRequestedPowerState == PowerDeviceD0) return;
    if (!NT_SUCCESS(status) && bus->DevicePowerState != bus->SleepDevicePowerState) return;
    const ULONG flags = VORNUSB_ReadSsFlags(bus);
    if (busy != 1 || (flags != 0 && bus->SsState != VORNUSB_SS_SUSPENDED)) return;
    bus->SsRequestedPowerState = PowerDeviceD0;
    VORNUSB_IncrementIoCount(bus);
    if (flags != 0) VORNUSB_SetSsFlags(bus, VORNUSB_SS_D0_OUTSTANDING);
    VORNUSB_LogPowerRequest(&bus->EventLog, bus->DeviceObject, bus->PhysicalDeviceObject, 2, IRP_MN_SET_POWER,
                            PowerDeviceD0, 5, kLogD0AfterWake);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    NTSTATUS requested =
        PoRequestPowerIrp(bus->PhysicalDeviceObject, IRP_MN_SET_POWER, state, VORNUSB_D0RequestComplete, bus, NULL);
    if (!NT_SUCCESS(requested)) {
        VORNUSB_LogPowerRequest(&bus->EventLog, bus->DeviceObject, bus->PhysicalDeviceObject, 2, IRP_MN_SET_POWER,
                                PowerDeviceD0, (ULONG64)(ULONG)requested, kLogD0AfterWake + 1);
        VORNUSB_DecrementIoCount(bus);
    }
}

}  // namespace

void VORNBUS_RequestBusWaitWake(VORNUSB_DEVICE_EXTENSION *bus, ULONG origin, ULONG64 value, ULONG code) {
    InterlockedExchange(&bus->WaitWakeCompletionClaim, 0);
    InterlockedExchange(&bus->WaitWakeInFlight, 0);
    InterlockedExchange(&bus->WakeSignalled, 0);
    const SYSTEM_POWER_STATE wake = bus->Capabilities != NULL ? bus->Capabilities->SystemWake : PowerSystemUnspecified;
    VORNUSB_LogPowerRequest(&bus->EventLog, bus->DeviceObject, bus->PhysicalDeviceObject, origin, IRP_MN_WAIT_WAKE,
                            (ULONG)wake, value, code);
    POWER_STATE state;
    state.SystemState = wake;
    // The bus device's own power dispatch stores the IRP in WaitWakeIrp as
    // it passes down, so the framework's cancel paths find it there.
    NTSTATUS status =
        PoRequestPowerIrp(bus->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, VORNBUS_BusWaitWakeComplete, bus, NULL);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&bus->WaitWakeRequested, 0);
        VORNUSB_LogPowerRequest(&bus->EventLog, bus->DeviceObject, bus->PhysicalDeviceObject, origin,
                                IRP_MN_WAIT_WAKE, (ULONG)wake, (ULONG64)(ULONG)status, code + 1);
    }
}

NTSTATUS VORNBUS_ChildWaitWake(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    VORNUSB_DEVICE_EXTENSION *bus = context->Extension;
    if (bus->RemoteWakeEnabled == 0) return VORNBUS_CompleteChildPowerIrp(child, irp, STATUS_INVALID_PARAMETER);
    const PDEVICE_CAPABILITIES caps = bus->Capabilities;
    if (caps == NULL || bus->DevicePowerState > caps->DeviceWake ||
        stack->Parameters.WaitWake.PowerState > caps->SystemWake)
        return VORNBUS_CompleteChildPowerIrp(child, irp, STATUS_INVALID_DEVICE_STATE);
    if (function == NULL) return VORNBUS_CompleteChildPowerIrp(child, irp, STATUS_INVALID_PARAMETER);
    if (InterlockedExchange(&function->ChildWaitWakeHeld, 1) == 1)
        return VORNBUS_CompleteChildPowerIrp(child, irp, STATUS_DEVICE_BUSY);
    VORNUSB_LogIrp(&child->EventLog, irp, 1, 19, kLogHeld);
    // Pending from here on, whoever completes it.
    IoMarkIrpPending(irp);
    // The cancel spin lock is held while the IRP enters its slot and gets
    // its cancel routine: a completer that takes it meanwhile waits for the
    // lock before it clears the routine, and a cancel finds it in the slot.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    InterlockedIncrement(&context->ChildWaitWakeCount);
    InterlockedExchangePointer((PVOID volatile *)&function->ChildWaitWakeIrp, irp);
    IoSetCancelRoutine(irp, VORNBUS_ChildWaitWakeCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        PIRP taken = (PIRP)InterlockedCompareExchangePointer((PVOID volatile *)&function->ChildWaitWakeIrp, NULL, irp);
        IoReleaseCancelSpinLock(irql);
        if (taken == irp) {
            InterlockedExchange(&function->ChildWaitWakeHeld, 0);
            InterlockedDecrement(&context->ChildWaitWakeCount);
            CompleteWaitWake(child, irp, STATUS_CANCELLED, 0);
        }
        return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);
    if (bus->PowerIrpCount <= 1 && InterlockedExchange(&bus->WaitWakeRequested, 1) == 0)
        VORNBUS_RequestBusWaitWake(bus, 1, 3, kLogWaitWakeForChild);
    return STATUS_PENDING;
}

void VORNBUS_BusWaitWakeComplete(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                 PIO_STATUS_BLOCK ioStatus) {
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(minor);
    UNREFERENCED_PARAMETER(state);
    VORNUSB_DEVICE_EXTENSION *bus = (VORNUSB_DEVICE_EXTENSION *)context;
    VORNBUS_BUS_CONTEXT *bc = (VORNBUS_BUS_CONTEXT *)bus->FunctionContext;
    const LONG busy = InterlockedIncrement(&bus->SsBusyCount);
    InterlockedExchange(&bus->WaitWakeRequested, 0);
    const NTSTATUS status = ioStatus->Status;
    // A wake of a device already back in D0 woke nobody.
    const NTSTATUS childStatus =
        NT_SUCCESS(status) && bus->NotifiedDevicePowerState == PowerDeviceD0 ? STATUS_CANCELLED : status;
    WakeBusAfterWake(bus, status, busy);
    for (VORNBUS_FUNCTION *f = VORNBUS_FirstFunction(bc); f != NULL; f = VORNBUS_NextFunction(bc, f)) {
        PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&f->ChildWaitWakeIrp, NULL);
        if (irp == NULL) continue;
        InterlockedExchange(&f->ChildWaitWakeHeld, 0);
        InterlockedDecrement(&bc->ChildWaitWakeCount);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        const BOOLEAN routineSet = IoSetCancelRoutine(irp, NULL) != NULL;
        IoReleaseCancelSpinLock(irql);
        VORNUSB_DEVICE_EXTENSION *child = VORNUSB_ExtensionOf(f->ChildDevice);
        CompleteWaitWake(child, irp, routineSet && irp->Cancel ? STATUS_CANCELLED : childStatus,
                         ioStatus->Information);
    }
    if (bus->DevicePowerState != PowerDeviceD0 && bus->SsRequestedPowerState != PowerDeviceD0 &&
        bus->PowerIrpCount <= 1 && bus->RemoteWakeEnabled != 0 && bc->ChildWaitWakeCount > 0 &&
        InterlockedExchange(&bus->WaitWakeRequested, 1) == 0)
        VORNBUS_RequestBusWaitWake(bus, 2, 5, kLogWaitWakeAgain);
    InterlockedDecrement(&bus->SsBusyCount);
}

void VORNBUS_ChildWaitWakeCancel(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *child = VORNUSB_ExtensionOf(device);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    PIRP taken = function != NULL ? (PIRP)InterlockedCompareExchangePointer(
                                        (PVOID volatile *)&function->ChildWaitWakeIrp, NULL, irp)
                                  : NULL;
    if (taken != irp || context == NULL) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        return;
    }
    InterlockedExchange(&function->ChildWaitWakeHeld, 0);
    const LONG waiting = InterlockedDecrement(&context->ChildWaitWakeCount);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteWaitWake(child, irp, STATUS_CANCELLED, 0);
    // The bus device's WAIT_WAKE serves every child that waits: it ends only
    // with the last of them.
    if (waiting == 0) VORNUSB_CancelWaitWake(context->Extension);
}

