// The bus device's power hooks and the children's power entry until the
// children's power handling exists: the bus holds no child's power, wake or
// idle request, so the bus device behaves as any framework device (its idle
// rule and worker are the framework's, a failed power-up reports the lower
// driver's status) and a child answers as a plain PDO.
#include "bus/power/bus_power.h"

#include "bus/children/children.h"

void VORNBUS_SetDevicePower(PDEVICE_OBJECT bus, DEVICE_POWER_STATE state) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(state);
}

NTSTATUS VORNBUS_DevicePowerFailed(PDEVICE_OBJECT bus, PIRP irp, POWER_STATE_TYPE type, NTSTATUS status) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(type);
    return status;
}

BOOLEAN VORNBUS_IsBusIdle(VORNUSB_DEVICE_EXTENSION *extension) { return VORNUSB_IsDeviceIdle(extension); }

void VORNBUS_BusIdleWorker(PVOID parameter) { VORNUSB_IdleWorker(parameter); }

// Nothing is held.
void VORNBUS_CompleteChildIdleRequests(VORNBUS_BUS_CONTEXT *context) { UNREFERENCED_PARAMETER(context); }

// Every power state is taken; wait-wake is not offered.
NTSTATUS VORNBUS_ChildDispatchPower(PDEVICE_OBJECT child, PIRP irp) {
    UNREFERENCED_PARAMETER(child);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
        if (stack->MinorFunction == IRP_MN_SET_POWER) PoSetPowerState(child, stack->Parameters.Power.Type, stack->Parameters.Power.State);
    } else if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Until the bus holds children's idle requests: passed to the bus device.
NTSTATUS VORNBUS_ChildIdleNotification(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                       BOOLEAN *complete) {
    return VORNBUS_ChildForwardInternal(child, irp, stack, complete);
}
