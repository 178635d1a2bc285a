// The device power requests the framework makes for system power changes,
// and the completion routines of the power IRPs it passed down.
#include "framework/power/power.h"

#include "framework/services/registry_settings.h"
#include "framework/power/selective_suspend.h"

namespace {

// Turns a finished system power IRP into a device power request and settles power IRPs once the
// stack below has answered. The completion routine of the system IRP asks for the device IRP and
// keeps the system IRP back; the callback of the device request then completes it, except on the
// early-wake path, where it is completed first. Power-ups of the device are handed to a worker,
// which ends in the shared finishing routine. The next power IRP is let in while the current one
// is still held, and the power request count is released after that.
constexpr ULONG kFirstSelectiveSuspendVersion = 5;
constexpr ULONG kFirstEarlyS0Version = 7;

// Without a driver context the version is 0, which is below both thresholds above: no idle
// detection and no early wake.
ULONG SystemVersionOf(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DriverContext != NULL ? extension->DriverContext->Services.SystemVersion : 0;
}

// The D-state a system state asks of the device's own stack. An
// unspecified entry of the capability table names no state; the device is
// then simply off.
DEVICE_POWER_STATE DeviceStateForSystem(VORNUSB_DEVICE_EXTENSION *extension, SYSTEM_POWER_STATE system) {
    if (system == PowerSystemWorking) return PowerDeviceD0;
    // Either remote wake or one open handle is enough to consult the table: with no remote wake,
    // one handle and a table entry of D2 the answer is D2, with no handle it is D3.
    if (!extension->RemoteWakeCapable && extension->OpenHandleCount <= 0) return PowerDeviceD3;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    // The bounds keep the index inside the DeviceState array, which has PowerSystemMaximum
    // entries.
    if (extension->Capabilities != NULL && system > PowerSystemUnspecified && system < PowerSystemMaximum)
        state = extension->Capabilities->DeviceState[system];
    return state > PowerDeviceUnspecified && state <= PowerDeviceD3 ? state : PowerDeviceD3;
}

// Back in D0 after a system power change: idle detection starts again.
void RestartIdleDetection(VORNUSB_DEVICE_EXTENSION *extension, DEVICE_POWER_STATE state) {
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    // Any state but D0 ends here, so the callbacks can pass on whatever state they were given.
    if (flags != 0 && state == PowerDeviceD0 && SystemVersionOf(extension) >= kFirstSelectiveSuspendVersion &&
        (flags & VORNUSB_SS_IDLE_TIMER))
        VORNUSB_StartIdleTimer(extension);
}

void LogRequest(VORNUSB_DEVICE_EXTENSION *extension, UCHAR minor, DEVICE_POWER_STATE state, ULONG64 value,
                ULONG code) {
    VORNUSB_LogPowerRequest(&extension->EventLog, extension->DeviceObject, extension->PhysicalDeviceObject,
                            VORNUSB_ORIGIN_SYSTEM_POWER, minor, (ULONG)state, value, code);
}

}  // namespace

// On success the system IRP is completed or will be by the callback, and the caller must not touch
// it again. On failure it is untouched and the caller has to complete it.
NTSTATUS VORNUSB_RequestDevicePowerIrp(PDEVICE_OBJECT device, PIRP systemIrp, SYSTEM_POWER_STATE system) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    const DEVICE_POWER_STATE state = DeviceStateForSystem(extension, system);
    // The device behaves as removed after a return from S3.
    if (system == PowerSystemWorking && extension->EnableCR6394 != 0 &&
        extension->PreviousSystemPowerState == PowerSystemSleeping3)
        extension->Gone = TRUE;
    // A query asks for a device query and a set for a device set. It is read now because the early
    // path completes the IRP before it logs and requests.
    const UCHAR minor = IoGetCurrentIrpStackLocation(systemIrp)->MinorFunction;
    POWER_STATE requested;
    requested.DeviceState = state;

    // The callback is called directly with the IRP's own status, so it completes the system IRP
    // just as a real device request would.
    if (minor == IRP_MN_QUERY_POWER && VORNUSB_IsSystem98Gold()) {
        // That release cannot take a device query while a system query runs.
        VORNUSB_DevicePowerIrpComplete(extension->PhysicalDeviceObject, minor, requested, systemIrp,
                                       &systemIrp->IoStatus);
        return STATUS_SUCCESS;
    }
    VORNUSB_PO_REQUEST_POWER_IRP *request =
        extension->DriverContext != NULL ? extension->DriverContext->Services.PoRequestPowerIrp : NULL;
    if (request == NULL) return STATUS_NOT_IMPLEMENTED;

    if (SystemVersionOf(extension) >= kFirstEarlyS0Version &&
        extension->Settings[VORNUSB_FW_SETTING_ENABLE_CR3840].Value != 0 && system == PowerSystemWorking) {
        // The system goes on waking while the device comes back.
        VORNUSB_StartNextPowerIrp(extension, systemIrp);
        // From here on the system IRP is gone, so the callback gets the device object as its
        // context instead.
        IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
        LogRequest(extension, minor, state, 49, VORNUSB_LOG_EARLY_D_IRP);
        NTSTATUS status = request(extension->PhysicalDeviceObject, minor, requested, VORNUSB_EarlyD0Complete, device, NULL);
        // A refused request never reaches its callback, so the count is released here. The result
        // is still success: a failure would make the caller complete the system IRP a second time.
        if (!NT_SUCCESS(status)) {
            LogRequest(extension, minor, state, (ULONG64)(ULONG)status, VORNUSB_LOG_EARLY_D_IRP_FAILED);
            VORNUSB_ReleasePowerRequest(extension);
        }
        return STATUS_SUCCESS;
    }

    LogRequest(extension, minor, state, 50, VORNUSB_LOG_D_IRP);
    NTSTATUS status =
        request(extension->PhysicalDeviceObject, minor, requested, VORNUSB_DevicePowerIrpComplete, systemIrp, NULL);
    if (!NT_SUCCESS(status)) LogRequest(extension, minor, state, (ULONG64)(ULONG)status, VORNUSB_LOG_D_IRP_FAILED);
    return status;
}

NTSTATUS VORNUSB_SystemPowerIrpComplete(PDEVICE_OBJECT lower, PIRP irp, PVOID context) {
    (void)lower;
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)context;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    // Nothing is asked of the device after a failure below. Returning STATUS_SUCCESS lets the I/O
    // manager carry on completing the IRP with that failure in it.
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        VORNUSB_StartNextPowerIrp(extension, irp);
        VORNUSB_ReleasePowerRequest(extension);
        return STATUS_SUCCESS;
    }
    // Read before the request, which may complete the IRP.
    const SYSTEM_POWER_STATE system = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    NTSTATUS status = VORNUSB_RequestDevicePowerIrp(device, irp, system);
    // Failure means that no callback will come, so the IRP is completed here with the request's
    // status.
    if (!NT_SUCCESS(status)) {
        VORNUSB_StartNextPowerIrp(extension, irp);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        VORNUSB_ReleasePowerRequest(extension);
    }
    // The S-IRP belongs to the D-IRP's completion now (or is done).
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VORNUSB_DevicePowerIrpComplete(PDEVICE_OBJECT target, UCHAR minor, POWER_STATE state, PVOID context,
                                    PIO_STATUS_BLOCK ioStatus) {
    (void)target;
    (void)minor;
    PIRP systemIrp = (PIRP)context;
    // The S-IRP still stands at this driver's stack location.
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNUSB_StartNextPowerIrp(extension, systemIrp);
    // The outcome of the device request becomes that of the system IRP, so a refused device query
    // refuses the system query too.
    systemIrp->IoStatus.Status = ioStatus->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    VORNUSB_ReleasePowerRequest(extension);
    RestartIdleDetection(extension, state.DeviceState);
}

// The system IRP was completed before the request was made; only its power request count is still
// to be released.
void VORNUSB_EarlyD0Complete(PDEVICE_OBJECT target, UCHAR minor, POWER_STATE state, PVOID context,
                             PIO_STATUS_BLOCK ioStatus) {
    (void)target;
    (void)minor;
    (void)ioStatus;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf((PDEVICE_OBJECT)context);
    VORNUSB_ReleasePowerRequest(extension);
    RestartIdleDetection(extension, state.DeviceState);
}

// The IRP goes on upwards with the status the lower driver gave it; only the bookkeeping is done
// here.
NTSTATUS VORNUSB_QueryD0Complete(PDEVICE_OBJECT lower, PIRP irp, PVOID context) {
    (void)lower;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf((PDEVICE_OBJECT)context);
    VORNUSB_StartNextPowerIrp(extension, irp);
    VORNUSB_ReleasePowerRequest(extension);
    return STATUS_SUCCESS;
}

// The lower stack has answered before the function layer hears of the power-up. Completion
// routines may run at DISPATCH_LEVEL, where the device mutex cannot be waited for, so the hooks
// are left to a worker.
NTSTATUS VORNUSB_PowerUpComplete(PDEVICE_OBJECT lower, PIRP irp, PVOID context) {
    (void)lower;
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)context;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        NTSTATUS status =
            VORNUSB_QueueDevicePowerWork(device, irp, VORNUSB_POWER_STAGE_COMPLETION, VORNUSB_SetDevicePowerWorker);
        // Only STATUS_PENDING means the worker owns the IRP. Otherwise it is completed here, and
        // in both cases the I/O manager must keep off it.
        if (status != STATUS_PENDING) {
            // The function layer could not be told: a failed power-up.
            VORNUSB_FinishDevicePowerIrp(device, irp, VORNUSB_POWER_STAGE_COMPLETION, status);
            VORNUSB_EndHoldAfterFailedPowerUp(device);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS status =
        VORNUSB_QueueDevicePowerWork(device, irp, VORNUSB_POWER_STAGE_COMPLETION, VORNUSB_PowerUpFailedWorker);
    // Without a worker the IRP is not completed by hand: returning STATUS_SUCCESS below lets its
    // completion continue.
    if (status == STATUS_PENDING) return STATUS_MORE_PROCESSING_REQUIRED;
    // No worker: the failure goes up as it is, and the hold ends here.
    VORNUSB_StartNextPowerIrp(extension, irp);
    VORNUSB_ReleasePowerRequest(extension);
    VORNUSB_EndHoldAfterFailedPowerUp(device);
    return STATUS_SUCCESS;
}

// Returns the status it was given, not what the lower driver answers.
NTSTATUS VORNUSB_FinishDevicePowerIrp(PDEVICE_OBJECT device, PIRP irp, LONG stage, NTSTATUS status) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || extension->DriverContext == NULL) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    VORNUSB_StartNextPowerIrp(extension, irp);
    irp->IoStatus.Status = status;
    // A failure is completed at either stage, since the lower driver must not see a request
    // refused here. Success on the way down is passed on instead.
    if (stage == VORNUSB_POWER_STAGE_COMPLETION || !NT_SUCCESS(status)) {
        VORNUSB_LogIrp(&extension->EventLog, irp, 2, (ULONG64)(ULONG)status, VORNUSB_LOG_POWER_FINISH_COMPLETED);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    } else {
        IoCopyCurrentIrpStackLocationToNext(irp);
        VORNUSB_LogIrp(&extension->EventLog, irp, 3, 0, VORNUSB_LOG_POWER_FINISH_PASSED);
        extension->DriverContext->Services.PoCallDriver(extension->LowerDeviceObject, irp);
    }
    // The IRP may be gone by now, so only the extension is used.
    VORNUSB_ReleasePowerRequest(extension);
    return status;
}
