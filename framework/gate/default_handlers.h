// Default handlers that drivers put in their dispatch slots or call: system
// control, query and set information, and the work routine that sends a
// prepared IRP down at PASSIVE_LEVEL.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// Passes the IRP down unchanged; STATUS_INVALID_PARAMETER without an extension.
NTSTATUS VORNUSB_DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);

// IRP_MJ_QUERY_INFORMATION: zeroed FileStandardInformation (24 bytes) and
// FilePositionInformation (8 bytes), bounded by the request's length; any
// other class STATUS_INVALID_PARAMETER. Completes the IRP.
NTSTATUS VORNUSB_QueryFileInformation(PDEVICE_OBJECT device, PIRP irp);

// IRP_MJ_SET_INFORMATION: FileEndOfFileInformation succeeds and changes
// nothing; any other class STATUS_INVALID_PARAMETER. Completes the IRP.
NTSTATUS VORNUSB_SetFileInformation(PDEVICE_OBJECT device, PIRP irp);

// The work record with which a function layer sends a prepared IRP (its next
// stack location set up) down from PASSIVE_LEVEL. 64 bytes; the rest of the
// record is the caller's.
typedef struct _VORNUSB_CALL_DRIVER_WORK_ITEM VORNUSB_CALL_DRIVER_WORK_ITEM;
typedef void VORNUSB_CALL_DRIVER_RELEASE(VORNUSB_CALL_DRIVER_WORK_ITEM *record);
struct _VORNUSB_CALL_DRIVER_WORK_ITEM {
    WORK_QUEUE_ITEM WorkItem;  // routine VORNUSB_CallDriverWorkRoutine, parameter the record
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    VORNUSB_CALL_DRIVER_RELEASE *ReleaseRoutine;  // null: ExFreePool
    ULONG_PTR CallerData[1];
};
static_assert(sizeof(VORNUSB_CALL_DRIVER_WORK_ITEM) == 64, "call-driver work record");

// The executive work routine (parameter the record). Releases the record;
// sends the IRP to the lower device when the device is started, and
// otherwise fails it with STATUS_DEVICE_BUSY without sending it.
void VORNUSB_CallDriverWorkRoutine(PVOID parameter);
