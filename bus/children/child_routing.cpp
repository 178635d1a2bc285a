// A child's dispatch entries and its default routing: what the child does
// not answer itself goes to the bus device, whose own handlers pass it to
// the USB stack. An orphan, which has no bus device, fails such requests.
#include "bus/children/children.h"

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

void VORNBUS_InstallChildDispatch(VORNUSB_DEVICE_EXTENSION *child) {
    for (ULONG major = 0; major < VORNUSB_MAJOR_COUNT; ++major) child->DeviceDispatch[major] = VORNBUS_ChildDispatchDefault;
    child->DeviceDispatch[IRP_MJ_CREATE] = VORNBUS_DispatchInvalid;
    child->DeviceDispatch[IRP_MJ_DEVICE_CONTROL] = VORNBUS_ChildDeviceControl;
    child->DeviceDispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = VORNBUS_ChildDispatchInternal;
    child->DeviceDispatch[IRP_MJ_POWER] = VORNBUS_ChildDispatchPower;
    child->DeviceDispatch[IRP_MJ_PNP] = VORNBUS_ChildDispatchPnp;
}

NTSTATUS VORNBUS_ChildDispatchDefault(PDEVICE_OBJECT child, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(child);
    if (extension->PhysicalDeviceObject == NULL) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->PhysicalDeviceObject, irp);
}

NTSTATUS VORNBUS_ChildDeviceControl(PDEVICE_OBJECT child, PIRP irp) {
    BOOLEAN complete = TRUE;
    NTSTATUS status =
        VORNBUS_ChildForwardInternal(VORNUSB_ExtensionOf(child), irp, IoGetCurrentIrpStackLocation(irp), &complete);
    if (!complete) return status;
    irp->IoStatus.Status = status;
    IoMarkIrpPending(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS VORNBUS_ChildForwardInternal(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                      BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(stack);
    if (child == NULL || child->PhysicalDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
    *complete = FALSE;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(child->PhysicalDeviceObject, irp);
}
