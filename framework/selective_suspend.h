// Selective suspend: an idle device sleeps while the system stays in S0. It
// is configured per device from the settings (system version code 5 and
// above, EnableSelectiveSuspend non-zero) and is otherwise off.
#pragma once

#include "km/km.h"

#include "framework/device_extension.h"

// SsFlags bits used at set-up.
#define VORNUSB_SS_IDLE_TIMER 0x1u
#define VORNUSB_SS_DEFAULT_MODE 0x2u
#define VORNUSB_SS_MODE_BITS 0xEu
#define VORNUSB_SS_TIMER_ARMED 0x80u

// The work item of the idle and resume workers (QXgz, zero-filled): the
// device object, referenced until the worker is done, and the item, whose
// parameter is this record. The worker frees it.
typedef struct _VORNUSB_SS_WORK_ITEM {
    PDEVICE_OBJECT DeviceObject;
    WORK_QUEUE_ITEM WorkItem;
} VORNUSB_SS_WORK_ITEM;

// Sets up the idle timer, the four events (signalled), the idle IRP lock and
// the default idle predicate. The idle and resume workers are installed when
// the idle request itself is built; until then an idle check finds nothing to
// queue and the device stays in D0.
void VORNUSB_InitializeSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension);

// Arms idle detection unless it is armed (bit 0x80).
void VORNUSB_StartIdleTimer(VORNUSB_DEVICE_EXTENSION *extension);

// The idle timer's DPC handler (context the device object).
void VORNUSB_IdleTimerDpcHandler(VORNUSB_TIMER *timer, PVOID context);

// Idle: selective suspend active, nothing in progress, no handle open and at
// most one create since the last check; the first check after arming fails.
BOOLEAN VORNUSB_IsDeviceIdle(VORNUSB_DEVICE_EXTENSION *extension);

// The request-side steps of selective suspend. With selective suspend off
// (SsFlags 0) each is a no-op and a request never counts as having woken the
// device.
//
// Notes whether this request wakes the device from selective suspend; TRUE
// when it did.
BOOLEAN VORNUSB_ResumeForRequest(VORNUSB_DEVICE_EXTENSION *extension);
// Waits for a wake-up the request started.
void VORNUSB_FinishPendingResume(VORNUSB_DEVICE_EXTENSION *extension);
void VORNUSB_ClearSuspendedFlag(VORNUSB_DEVICE_EXTENSION *extension);
// Re-arms idle detection once a request has left the device.
void VORNUSB_RestartIdleTimerAfterRequest(VORNUSB_DEVICE_EXTENSION *extension);
// A power-up is on its way: requests of held majors are not parked then.
BOOLEAN VORNUSB_IsPowerUpPending(VORNUSB_DEVICE_EXTENSION *extension);
// Ends selective suspend for the given reason bit (0x100 stop, 0x200 query
// or removal).
void VORNUSB_StopSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension, ULONG reason);
