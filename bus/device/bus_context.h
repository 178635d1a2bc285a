// The bus device: tx47bus's per-device record VORNBUS_BUS_CONTEXT, the bus
// state, the descriptor slots of the bus device and its own request
// handlers. The slots run at PASSIVE_LEVEL on PnP threads, one at a time per
// device; the counters that children and power paths share change only by
// interlocked operations.
#pragma once

#include "framework/framework.h"

#include "bus/urbs/urb_queue.h"

typedef struct _VORNBUS_INSTANCE_NODE VORNBUS_INSTANCE_NODE;
typedef struct _VORNBUS_BUS_CONTEXT VORNBUS_BUS_CONTEXT;

// BusState, kept for the children's selective suspend.
#define VORNBUS_STATE_NOT_STARTED 0u
#define VORNBUS_STATE_STARTED 1u
#define VORNBUS_STATE_STOPPED 3u
#define VORNBUS_STATE_REMOVE_PENDING 4u
#define VORNBUS_STATE_GONE 5u
#define VORNBUS_STATE_REMOVED 6u

// Added to SsConfiguredFlags at device add: a request arriving in D0 leaves
// the bus device's pending idle notification pending.
#define VORNBUS_SS_KEEP_IDLE_PENDING 0x8u

struct _VORNBUS_BUS_CONTEXT {
    PDEVICE_OBJECT Device;
    VORNUSB_DEVICE_EXTENSION *Extension;
    WCHAR *ParentInstanceId;  // the bus below allocated it; ExFreePool
    VORNBUS_FUNCTION *Functions;
    ULONG EnableWHCM;
    ULONG TestMode;
    ULONG IdDescriptorHashPolicy;
    ULONG MultipleInstancePolicy;
    ULONG EnableChildPerTAMode;
    NTSTATUS EnumerationStatus;
    LONG ChildCount;
    LONG ChildWaitWakeCount;
    LONG ChildIdleRequestCount;
    LONG ChildIdleHoldouts;
    ULONG BusState;
    NTSTATUS BusIdleStatus;
    ULONG IdleGraceTicks;
    LONG ParkedPowerCount;
    VORNBUS_URB_QUEUE UrbQueue;
    LONG StartedChildren;
    LONG UnstartedChildren;
    LONG FreshChildren;
    VORNBUS_INSTANCE_NODE *GroupNode;
    VORNBUS_BUS_CONTEXT *GroupNext;
    VORNBUS_BUS_CONTEXT *GroupPrev;
    HANDLE NewValuesKey;
    HANDLE OriginalValuesKey;
    // The children's configuration and interface selections, one at a time.
    KMUTEX SelectLock;
};

// The bus context of a bus device, or null.
inline VORNBUS_BUS_CONTEXT *VORNBUS_ContextOf(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    return extension != NULL ? (VORNBUS_BUS_CONTEXT *)extension->FunctionContext : NULL;
}

// ---- descriptor slots ----
NTSTATUS VORNBUS_CreateDeviceContext(PDEVICE_OBJECT bus);
void VORNBUS_FreeDeviceContext(PDEVICE_OBJECT bus);
NTSTATUS VORNBUS_StartDevice(PDEVICE_OBJECT bus);
NTSTATUS VORNBUS_StopDevice(PDEVICE_OBJECT bus);
NTSTATUS VORNBUS_QueryRemoveDevice(PDEVICE_OBJECT bus);
void VORNBUS_SurpriseRemoval(PDEVICE_OBJECT bus);
// STATUS_UNSUCCESSFUL: the framework passes the query down unchanged.
NTSTATUS VORNBUS_QueryInterface(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack);

// ---- request handlers of the bus device ----
// Create, close, cleanup, read and write: STATUS_INVALID_PARAMETER.
NTSTATUS VORNBUS_DispatchInvalid(PDEVICE_OBJECT device, PIRP irp);
// Internal device control goes to the USB stack below unchanged.
NTSTATUS VORNBUS_DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNBUS_DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);

typedef NTSTATUS VORNBUS_IOCTL_HANDLER(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack,
                                       BOOLEAN *complete);
typedef struct _VORNBUS_IOCTL_ROW {
    ULONG Code;
    VORNBUS_IOCTL_HANDLER *Handler;
} VORNBUS_IOCTL_ROW;

// The bus device's device-control table, sorted by code with the access
// bits cleared.
#define VORNBUS_DEVICE_CONTROL_ROWS 17u
extern const VORNBUS_IOCTL_ROW VORNBUS_DeviceControlTable[VORNBUS_DEVICE_CONTROL_ROWS];
// The row serving `code`: binary search with the access bits (0xC000)
// cleared on both sides, then the full code must match and the row have a
// handler; null otherwise.
const VORNBUS_IOCTL_ROW *VORNBUS_FindIoctlRow(const VORNBUS_IOCTL_ROW *rows, ULONG count, ULONG code);
VORNBUS_IOCTL_HANDLER VORNBUS_PassDown;

// IRP_MN_QUERY_ID / BusQueryInstanceID sent to the PDO itself and waited
// for; on success *id is the string the bus below allocated.
NTSTATUS VORNBUS_QueryParentInstanceId(PDEVICE_OBJECT pdo, WCHAR **id);
