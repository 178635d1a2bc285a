// The bus device's children and the groups of bus devices that share a
// driver key name, as the bus device's own slots call them.
#pragma once

#include "framework/framework.h"

#include "bus/device/bus_context.h"

// The QueryDeviceRelations slot.
NTSTATUS VORNBUS_QueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *bus, PIRP irp, PIO_STACK_LOCATION stack,
                                      BOOLEAN *complete);
// The RemoveDevice slot; also called by VORNBUS_FreeDeviceContext.
void VORNBUS_RemoveDevice(PDEVICE_OBJECT bus);
NTSTATUS VORNBUS_JoinInstanceGroup(VORNBUS_BUS_CONTEXT *context);
void VORNBUS_LeaveInstanceGroup(VORNBUS_BUS_CONTEXT *context);
