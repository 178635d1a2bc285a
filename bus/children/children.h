// The bus device's children: one PDO per enabled top-level function, created
// inside the bus-relations query; their dispatch entries and default
// routing; their PnP requests and identifiers; and the instance groups that
// keep bus devices sharing a driver key name from reporting children at the
// same time.
//
// A child's extension is a full VORNUSB_DEVICE_EXTENSION without a
// descriptor: the framework's trampolines hand its requests straight to its
// own entries. A child holds a reference on the driver context from creation
// to deletion, so the trampolines outlive the bus device for an orphan.
#pragma once

#include "framework/framework.h"

#include "bus/device/bus_context.h"
#include "bus/grouping/function_list.h"

// "CDCBUS-Instance-Tag": the client identification of the driver-object
// extension that holds the instance group.
extern const char VORNBUS_InstanceGroupTag[];

typedef struct _VORNBUS_INSTANCE_GROUP {
    VORNBUS_INSTANCE_NODE *FirstNode;  // ring, null when empty
    PDRIVER_OBJECT DriverObject;
    KMUTEX Lock;  // the node ring, every node and every bus context's group links
} VORNBUS_INSTANCE_GROUP;

struct _VORNBUS_INSTANCE_NODE {
    VORNBUS_INSTANCE_NODE *Next;
    VORNBUS_INSTANCE_NODE *Prev;
    VORNBUS_INSTANCE_GROUP *Group;
    UNICODE_STRING DriverKeyName;  // owned
    VORNBUS_BUS_CONTEXT *FirstBus;
};

// ---- the bus device's side ----
// The QueryDeviceRelations slot.
NTSTATUS VORNBUS_QueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *bus, PIRP irp, PIO_STACK_LOCATION stack,
                                      BOOLEAN *complete);
NTSTATUS VORNBUS_CreateChildren(VORNBUS_BUS_CONTEXT *context);
NTSTATUS VORNBUS_CreateChild(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *function);
NTSTATUS VORNBUS_DeleteChild(PDEVICE_OBJECT child);
// The RemoveDevice slot; also called by VORNBUS_FreeDeviceContext. A
// surprise-removed child is orphaned, every other one deleted.
void VORNBUS_RemoveDevice(PDEVICE_OBJECT bus);

// ---- instance groups (PASSIVE_LEVEL) ----
// The group with its Lock held, or null.
VORNBUS_INSTANCE_GROUP *VORNBUS_FindInstanceGroup(VORNBUS_BUS_CONTEXT *context);
NTSTATUS VORNBUS_JoinInstanceGroup(VORNBUS_BUS_CONTEXT *context);
void VORNBUS_LeaveInstanceGroup(VORNBUS_BUS_CONTEXT *context);

// ---- a child's requests ----
// The child's 28 dispatch entries.
void VORNBUS_InstallChildDispatch(VORNUSB_DEVICE_EXTENSION *child);
NTSTATUS VORNBUS_ChildDispatchDefault(PDEVICE_OBJECT child, PIRP irp);
NTSTATUS VORNBUS_ChildDeviceControl(PDEVICE_OBJECT child, PIRP irp);
NTSTATUS VORNBUS_ChildForwardInternal(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                      BOOLEAN *complete);
// The internal-request entry (bus/urbs) and the power entry (bus/power).
NTSTATUS VORNBUS_ChildDispatchInternal(PDEVICE_OBJECT child, PIRP irp);
NTSTATUS VORNBUS_ChildDispatchPower(PDEVICE_OBJECT child, PIRP irp);

// The bus of a child: its PhysicalDeviceObject's bus context, or null for an
// orphan.
VORNBUS_BUS_CONTEXT *VORNBUS_BusOfChild(VORNUSB_DEVICE_EXTENSION *child);
inline VORNBUS_FUNCTION *VORNBUS_FunctionOfChild(VORNUSB_DEVICE_EXTENSION *child) {
    return (VORNBUS_FUNCTION *)child->FunctionContext;
}

// ---- a child's PnP requests and identifiers ----
NTSTATUS VORNBUS_ChildDispatchPnp(PDEVICE_OBJECT child, PIRP irp);
NTSTATUS VORNBUS_ChildQueryId(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, BUS_QUERY_ID_TYPE type);
BOOLEAN VORNBUS_UseDescriptorHash(VORNUSB_DEVICE_EXTENSION *child, const WCHAR *parentInstanceId);
USHORT VORNBUS_DescriptorHash(const UCHAR *data, ULONG length, USHORT start);
NTSTATUS VORNBUS_ReturnIdString(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, const UNICODE_STRING *id);
NTSTATUS VORNBUS_ChildQueryDeviceText(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, DEVICE_TEXT_TYPE type,
                                      LCID locale);
NTSTATUS VORNBUS_ChildQueryCapabilities(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS VORNBUS_ChildQueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack);
