// The oldest family's power policy (system version code 1): every power
// request is only asked of the function layer, then passed on.
#include "framework/power/power.h"

#include "framework/gate/io_count.h"

namespace {

// The oldest family has no D-states per system state in its capabilities:
// a fixed map.
BOOLEAN MapSystemState(SYSTEM_POWER_STATE system, DEVICE_POWER_STATE *state) {
    switch (system) {
        case PowerSystemWorking:
            *state = PowerDeviceD0;
            return TRUE;
        case PowerSystemSleeping1:
        case PowerSystemSleeping2:
            *state = PowerDeviceD2;
            return TRUE;
        case PowerSystemSleeping3:
        case PowerSystemHibernate:
        case PowerSystemShutdown:
            *state = PowerDeviceD3;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

NTSTATUS VORNUSB_ApplyPowerPolicy(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack) {
    (void)irp;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || stack == NULL) return STATUS_INVALID_PARAMETER;
    SYSTEM_POWER_STATE system = PowerSystemUnspecified;
    DEVICE_POWER_STATE state;
    const ULONG type = VORNUSB_PowerTypeOf(stack);
    if (type == (ULONG)SystemPowerState) {
        system = stack->Parameters.Power.State.SystemState;
        if (!MapSystemState(system, &state)) return STATUS_INVALID_PARAMETER;
    } else if (type == (ULONG)DevicePowerState) {
        state = stack->Parameters.Power.State.DeviceState;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // The hooks run under the device mutex, which cannot be waited for at
    // DISPATCH_LEVEL.
    const BOOLEAN serialise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (serialise) VORNUSB_AcquireDeviceMutex(extension);
    NTSTATUS status;
    if (extension->Descriptor->QueryDevicePowerState == NULL && (state < PowerDeviceD1 || state > PowerDeviceD3))
        status = STATUS_SUCCESS;  // only a real low state is refused while a handle is open
    else
        status = VORNUSB_QueryDevicePower(device, system, state);
    if (NT_SUCCESS(status)) VORNUSB_NoteGrantedPowerState(device, state);
    if (serialise) VORNUSB_ReleaseDeviceMutex(extension);
    return status;
}

NTSTATUS VORNUSB_DispatchPower95(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_IncrementIoCount(extension);
    NTSTATUS status = VORNUSB_ApplyPowerPolicy(device, irp, IoGetCurrentIrpStackLocation(irp));
    if (NT_SUCCESS(status)) {
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(extension->LowerDeviceObject, irp);
    } else {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    VORNUSB_DecrementIoCount(extension);
    return status;
}
