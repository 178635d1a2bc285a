// The in-flight count of a device (VORNUSB_IO_COUNT): IoCount with its
// drained and removed events and the final work item, fields of the device
// extension. AddDevice sets them up: count 0, IoDrainedEvent signalled,
// IoRemovedEvent not, the work item allocated with the extension's pool tag.
//
// The count, IoDrainedEvent and the final work item's queued flag change
// together under IoCountLock, so IoDrainedEvent is signalled exactly while
// the count is 1 or less.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// The PnP state in which the final work item may signal removal.
#define VORNUSB_PNP_STATE_REMOVED 6u

// Sets up the count's fields; STATUS_INSUFFICIENT_RESOURCES without memory
// for the final work item.
NTSTATUS VORNUSB_InitializeIoCount(VORNUSB_DEVICE_EXTENSION *extension);

// Frees the final work item unless it has been queued; afterwards it cannot
// be queued any more. For teardown of a device that never reached removal.
void VORNUSB_FreeIoFinalWorkItem(VORNUSB_DEVICE_EXTENSION *extension);

// The final work item's routine; the parameter is the extension. Sets
// IoRemovedEvent when the device is removed and nothing is in flight; the
// event is the last thing it touches.
void VORNUSB_IoRemovedWorker(PVOID parameter);

// One request more or less in flight; both return the new count (0 without
// an extension). A negative count refuses increments and is returned as it
// is; a count of 0 or less is not decremented. The step from 1 to 2 clears
// IoDrainedEvent, the step back to 1 sets it; reaching 0 in the removed state
// queues the final work item once.
LONG VORNUSB_IncrementIoCount(VORNUSB_DEVICE_EXTENSION *extension);
LONG VORNUSB_DecrementIoCount(VORNUSB_DEVICE_EXTENSION *extension);

// The current count.
LONG VORNUSB_ReadIoCount(VORNUSB_DEVICE_EXTENSION *extension);

// Waits until at most `left` requests are in flight (0 or 1), for the query
// handlers, which keep the PnP wrapper's own count. PASSIVE_LEVEL.
void VORNUSB_WaitForIoDrained(VORNUSB_DEVICE_EXTENSION *extension);

// For a power-down: waits until every request in flight is a power request
// (IoCount no more than PowerIrpCount), without giving up any count. The
// caller holds `lock`, the spin lock under which PowerIrpCount changes,
// taken at `irql`; it is released for the wait and held again on return.
// Called at PASSIVE_LEVEL (before the lock was taken).
void VORNUSB_WaitForPowerRequestsOnly(VORNUSB_DEVICE_EXTENSION *extension, PKSPIN_LOCK lock, KIRQL irql);

// At removal, with the PnP state already 6 and no count of the caller's own:
// waits until no request is in flight at all and the final work item has run
// or can no longer be queued, then frees the item. PASSIVE_LEVEL.
void VORNUSB_DrainIoForRemove(VORNUSB_DEVICE_EXTENSION *extension);

// At removal, after the stop, just before the delete: requests sent after
// the drain (the stop's own) give their count back in their completion,
// after the callback that may already have let their sender go on, so on
// another processor that completion can still be about to touch the
// extension. Waits until every count is back. PASSIVE_LEVEL.
void VORNUSB_WaitForLateRequests(VORNUSB_DEVICE_EXTENSION *extension);
