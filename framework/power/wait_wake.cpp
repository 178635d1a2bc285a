// Wait-wake: the WAIT_WAKE the framework keeps pending below, its cancel,
// and the return to D0 after the device signalled a wake.
#include "framework/power/wait_wake.h"

#include "framework/gate/io_count.h"
#include "framework/power/power.h"
#include "framework/power/selective_suspend.h"

namespace {

PIRP TakeWaitWakeIrp(VORNUSB_DEVICE_EXTENSION *extension) {
    return (PIRP)InterlockedExchangePointer((PVOID volatile *)&extension->WaitWakeIrp, NULL);
}

void LogWakeRequest(VORNUSB_DEVICE_EXTENSION *extension, UCHAR minor, ULONG state, ULONG64 value, ULONG code) {
    VORNUSB_LogPowerRequest(&extension->EventLog, extension->DeviceObject, extension->PhysicalDeviceObject,
                            VORNUSB_ORIGIN_WAIT_WAKE, minor, state, value, code);
}

}  // namespace

NTSTATUS VORNUSB_DispatchWaitWake(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension->RemoteWakeEnabled == 0) return VORNUSB_RefusePowerIrp(device, irp, STATUS_INVALID_PARAMETER);
    const PDEVICE_CAPABILITIES capabilities = extension->Capabilities;
    const SYSTEM_POWER_STATE wakeFrom = IoGetCurrentIrpStackLocation(irp)->Parameters.WaitWake.PowerState;
    if (capabilities == NULL || extension->DevicePowerState > capabilities->DeviceWake ||
        wakeFrom > capabilities->SystemWake)
        return VORNUSB_RefusePowerIrp(device, irp, STATUS_INVALID_DEVICE_STATE);
    // One at a time: a second one, or one after a cancel began, is refused
    // and leaves the pending one where it is.
    if (extension->WaitWakeInFlight != 0 ||
        InterlockedCompareExchangePointer((PVOID volatile *)&extension->WaitWakeIrp, irp, NULL) != NULL)
        return VORNUSB_RefusePowerIrp(device, irp, STATUS_CANCELLED);
    if (InterlockedExchange(&extension->WaitWakeInFlight, 1) != 0) {
        // A cancel began between the look and the store. If it missed this
        // IRP, it is ours to refuse; if it took it, it has cancelled it, and
        // the IRP goes down to be ended as cancelled below.
        if (InterlockedCompareExchangePointer((PVOID volatile *)&extension->WaitWakeIrp, NULL, irp) == irp)
            return VORNUSB_RefusePowerIrp(device, irp, STATUS_CANCELLED);
    }
    // Its request is released by the completion routine.
    return VORNUSB_PassPowerIrpDown(device, irp, VORNUSB_WaitWakeComplete);
}

NTSTATUS VORNUSB_WaitWakeComplete(PDEVICE_OBJECT lower, PIRP irp, PVOID context) {
    (void)lower;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf((PDEVICE_OBJECT)context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    VORNUSB_ReleasePowerRequest(extension);
    if (NT_SUCCESS(irp->IoStatus.Status)) InterlockedExchange(&extension->WakeSignalled, 1);
    if (InterlockedCompareExchangePointer((PVOID volatile *)&extension->WaitWakeIrp, NULL, irp) == irp) {
        PoStartNextPowerIrp(irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    // A cancel took it: the second of the two to claim completes it.
    if (InterlockedExchange(&extension->WaitWakeCompletionClaim, 1) == 0) return STATUS_MORE_PROCESSING_REQUIRED;
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS VORNUSB_ArmWaitWake(VORNUSB_DEVICE_EXTENSION *extension) {
    if (InterlockedExchange(&extension->WaitWakeRequested, 1) == 1) return STATUS_DEVICE_BUSY;
    InterlockedExchange(&extension->WaitWakeCompletionClaim, 0);
    InterlockedExchange(&extension->WaitWakeInFlight, 0);
    InterlockedExchange(&extension->WakeSignalled, 0);
    const SYSTEM_POWER_STATE wakeFrom =
        extension->Capabilities != NULL ? extension->Capabilities->SystemWake : PowerSystemUnspecified;
    LogWakeRequest(extension, IRP_MN_WAIT_WAKE, (ULONG)wakeFrom, 6, VORNUSB_LOG_WAIT_WAKE_REQUESTED);
    POWER_STATE state;
    state.SystemState = wakeFrom;
    // No IRP pointer back: the dispatch routine stores the IRP when it
    // passes it down, and only then can it be cancelled.
    NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state,
                                        VORNUSB_WaitWakeRequestComplete, extension, NULL);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&extension->WaitWakeRequested, 0);
        LogWakeRequest(extension, IRP_MN_WAIT_WAKE, (ULONG)wakeFrom, (ULONG64)(ULONG)status,
                       VORNUSB_LOG_WAIT_WAKE_FAILED);
    }
    return status;
}

void VORNUSB_CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension) {
    InterlockedExchange(&extension->WaitWakeInFlight, 1);
    PIRP irp = TakeWaitWakeIrp(extension);
    if (irp == NULL) return;
    IoCancelIrp(irp);
    // The completion routine already ran and left the IRP to this cancel.
    if (InterlockedExchange(&extension->WaitWakeCompletionClaim, 1) == 1) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

void VORNUSB_WaitWakeRequestComplete(PDEVICE_OBJECT target, UCHAR minor, POWER_STATE state, PVOID context,
                                     PIO_STATUS_BLOCK ioStatus) {
    (void)target;
    (void)minor;
    (void)state;
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)context;
    InterlockedExchange(&extension->WaitWakeRequested, 0);
    // A failed request needs nothing more: its IRP has left WaitWakeIrp (or
    // never entered it), and what WaitWakeIrp holds now is another's.
    if (!NT_SUCCESS(ioStatus->Status)) return;
    if (extension->DevicePowerState == PowerDeviceD0) return;

    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    const DEVICE_POWER_STATE requested = extension->SsRequestedPowerState;
    if (requested != PowerDeviceD0 &&
        (flags == 0 || (extension->SsState == VORNUSB_SS_ACTIVE && requested == extension->SleepDevicePowerState))) {
        VORNUSB_IncrementIoCount(extension);
        extension->SsRequestedPowerState = PowerDeviceD0;
        if (flags != 0) VORNUSB_SetSsFlags(extension, VORNUSB_SS_D0_OUTSTANDING);
        LogWakeRequest(extension, IRP_MN_SET_POWER, PowerDeviceD0, 7, VORNUSB_LOG_WAKE_D0);
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, d0,
                                            VORNUSB_D0RequestComplete, extension, NULL);
        if (!NT_SUCCESS(status)) {
            LogWakeRequest(extension, IRP_MN_SET_POWER, PowerDeviceD0, (ULONG64)(ULONG)status,
                           VORNUSB_LOG_WAKE_D0_FAILED);
            VORNUSB_DecrementIoCount(extension);
        }
    }
    const DEVICE_POWER_STATE now = extension->SsRequestedPowerState;
    if (extension->RemoteWakeEnabled == 1 && extension->DevicePowerState != PowerDeviceD0 &&
        now != PowerDeviceUnspecified && now != PowerDeviceD0 &&
        (VORNUSB_ReadSsFlags(extension) == 0 || extension->SsState == VORNUSB_SS_ACTIVE) &&
        extension->PowerIrpCount <= 1)
        VORNUSB_ArmWaitWake(extension);
}
