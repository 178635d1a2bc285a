// The bus device's children and instance groups as they stand until the
// child devices are built: no child is ever reported, so the relations
// query goes down unchanged, and a bus device is alone in its group.
#include "bus/children/children.h"

NTSTATUS VORNBUS_QueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *bus, PIRP irp, PIO_STACK_LOCATION stack,
                                      BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(stack);
    *complete = FALSE;
    return VORNUSB_PassPnpDown(bus, irp);
}

void VORNBUS_RemoveDevice(PDEVICE_OBJECT bus) { UNREFERENCED_PARAMETER(bus); }

NTSTATUS VORNBUS_JoinInstanceGroup(VORNBUS_BUS_CONTEXT *context) {
    UNREFERENCED_PARAMETER(context);
    return STATUS_SUCCESS;
}

void VORNBUS_LeaveInstanceGroup(VORNBUS_BUS_CONTEXT *context) { UNREFERENCED_PARAMETER(context); }
