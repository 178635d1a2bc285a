// The PnP state machine: the IRP_MJ_PNP handlers drivers put in their
// DispatchPnp and DispatchPnp95 slots. They keep PnpState, hold and release
// the pending-IRP queue, drain the requests in flight before a stop or a
// removal, call the descriptor's PnP hooks and delete the device at removal.
// PASSIVE_LEVEL, in the PnP manager's thread.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// PnpState values.
#define VORNUSB_PNP_ADDED 0u
#define VORNUSB_PNP_STARTED 1u
#define VORNUSB_PNP_STOP_PENDING 2u
#define VORNUSB_PNP_STOPPED 3u
#define VORNUSB_PNP_REMOVE_PENDING 4u
#define VORNUSB_PNP_SURPRISE_REMOVED 5u
#define VORNUSB_PNP_REMOVED 6u
#define VORNUSB_PNP_REMOVE_FINISHED 7u

NTSTATUS VORNUSB_DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
// The handler for system version code 1.
NTSTATUS VORNUSB_DispatchPnp95(PDEVICE_OBJECT device, PIRP irp);

// Completion of an IRP_MN_QUERY_CAPABILITIES passed down (context the
// device): adjusts the answer and drops the count taken for it.
IO_COMPLETION_ROUTINE VORNUSB_CapabilitiesComplete;

// The end of a removal before the device is deleted: the stop sequence, the
// IRP (when given) passed down with success, Gone, names and interfaces
// withdrawn. STATUS_INVALID_PARAMETER without an extension.
NTSTATUS VORNUSB_FinishRemove(PDEVICE_OBJECT device, PIRP irp);

// Shared by both handlers.
void VORNUSB_SetPnpState(VORNUSB_DEVICE_EXTENSION *extension, ULONG state);
NTSTATUS VORNUSB_PassPnpDown(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp);
NTSTATUS VORNUSB_CompletePnp(PIRP irp, NTSTATUS status);
// Drops the handler's own count, waits until only the PnP wrapper's is left
// and takes it again.
void VORNUSB_DrainForQuery(VORNUSB_DEVICE_EXTENSION *extension);
