// Selective suspend: an idle device sleeps in its sleep D-state while the
// system stays in S0, through the USB stack's idle notification, and comes
// back to D0 for a request, a wake or a system power change. It is
// configured per device from the settings (system version code 5 and above,
// EnableSelectiveSuspend non-zero) and is otherwise off (SsFlags 0).
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// SsFlags bits. The low four come from the setting, the rest are set at run
// time.
#define VORNUSB_SS_IDLE_TIMER 0x1u         // idle detection by the idle timer
#define VORNUSB_SS_DEFAULT_MODE 0x2u       // forced when the setting names no mode
#define VORNUSB_SS_MODE_4 0x4u             // configuration bit of the mode tests
#define VORNUSB_SS_EAGER_RESUME 0x8u       // second SetDevicePower(D0), no deferred power-up
#define VORNUSB_SS_RESUMING 0x10u          // a request or system power IRP is resuming the device
#define VORNUSB_SS_STOP_20 0x20u           // member of the stop mask
#define VORNUSB_SS_TIMER_ARMED 0x80u       // the first idle check after arming fails
#define VORNUSB_SS_STOP_PNP 0x100u         // stop requested by PnP
#define VORNUSB_SS_STOP_REMOVE 0x200u      // stop requested by PnP, or the idle IRP saw delete-pending
#define VORNUSB_SS_D0_OUTSTANDING 0x400u   // a D0 request of selective suspend or wake is outstanding
#define VORNUSB_SS_SYSTEM_POWER 0x800u     // a system power IRP came while suspended
#define VORNUSB_SS_MODE_BITS 0xEu
#define VORNUSB_SS_STOP_BITS 0x300u
#define VORNUSB_SS_STOP_MASK 0x330u
#define VORNUSB_SS_NOT_IDLE_BITS 0xFB0u
// Run-time bits kept when the configured word is copied in again: resumes,
// stop requests and power requests still under way. Not 0x80, which belongs
// to the idle timer being restarted.
#define VORNUSB_SS_KEPT_ON_RELOAD 0xF30u

// SsState values.
#define VORNUSB_SS_ACTIVE 0u
#define VORNUSB_SS_IDLE_SUBMITTED 1u
#define VORNUSB_SS_SUSPENDING 2u
#define VORNUSB_SS_SUSPENDED 3u
#define VORNUSB_SS_WAKING 4u
#define VORNUSB_SS_IDLE_COMPLETED 5u

// SsFlags is changed from dispatch, DPCs and completion routines at once:
// only through these.
ULONG VORNUSB_SetSsFlags(VORNUSB_DEVICE_EXTENSION *extension, ULONG bits);    // returns the old word
ULONG VORNUSB_ClearSsFlags(VORNUSB_DEVICE_EXTENSION *extension, ULONG bits);  // returns the old word
inline ULONG VORNUSB_ReadSsFlags(const VORNUSB_DEVICE_EXTENSION *extension) {
    return *(volatile const ULONG *)&extension->SsFlags;
}

// The work item of the idle and resume workers (QXgz, zero-filled): the
// device object, referenced until the worker is done, and the item, whose
// parameter is this record. The worker frees it.
typedef struct _VORNUSB_SS_WORK_ITEM {
    PDEVICE_OBJECT DeviceObject;
    WORK_QUEUE_ITEM WorkItem;
} VORNUSB_SS_WORK_ITEM;

// Queues `routine` on the delayed work queue with a VORNUSB_SS_WORK_ITEM
// that references the device; FALSE when the item or the reference could
// not be had.
BOOLEAN VORNUSB_QueueSsWork(VORNUSB_DEVICE_EXTENSION *extension, PWORKER_THREAD_ROUTINE routine);
// Frees the idle IRP and signals its end; only then may the next one be
// submitted. For whoever drops the IRP's last reference.
void VORNUSB_FreeIdleIrp(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp);

// Sets up the idle timer, the four events (signalled), the idle IRP lock,
// the default idle predicate and the idle and resume workers.
void VORNUSB_InitializeSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension);

// Arms idle detection unless it is armed (bit 0x80).
void VORNUSB_StartIdleTimer(VORNUSB_DEVICE_EXTENSION *extension);
// The idle timer's DPC handler (context the device object) and the worker
// it queues.
void VORNUSB_IdleTimerDpcHandler(VORNUSB_TIMER *timer, PVOID context);
void VORNUSB_IdleWorker(PVOID parameter);

// Idle: selective suspend active, nothing in progress, no handle open and at
// most one create since the last check; the first check after arming fails.
BOOLEAN VORNUSB_IsDeviceIdle(VORNUSB_DEVICE_EXTENSION *extension);

// Sends the idle-notification IRP. A null completion routine means
// VORNUSB_IdleIrpComplete, a null idle callback
// VORNUSB_IdleNotificationCallback. PASSIVE_LEVEL, in D0.
NTSTATUS VORNUSB_SubmitIdleNotification(VORNUSB_DEVICE_EXTENSION *extension, PIO_COMPLETION_ROUTINE completion,
                                        USB_IDLE_CALLBACK idleCallback);
// The USB stack's idle callback; the context is the extension.
void VORNUSB_IdleNotificationCallback(PVOID context);
// The idle IRP's completion routine; the context is the extension.
NTSTATUS VORNUSB_IdleIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Brings a suspended device back (a D0 request) and takes the idle IRP back.
void VORNUSB_CancelSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension);
// Ends selective suspend for a reason bit (0x100 stop, 0x200 query or
// removal, 0x10 a request); with a stop bit it waits until the idle worker,
// the idle IRP, the resume worker and the D0 request are done. PASSIVE_LEVEL.
void VORNUSB_StopSelectiveSuspend(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_DRIVER_CONTEXT *context,
                                  ULONG reason);

// The steps around every request. *resumed is FALSE on entry and tells
// whether this request woke the device.
void VORNUSB_ResumeForRequest(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension,
                              VORNUSB_DRIVER_CONTEXT *context, BOOLEAN *resumed);
void VORNUSB_FinishPendingResume(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension);
// TRUE when the request tried to wake the device and it is still asleep (D0
// could not be asked for): the request that needs the device is failed
// instead of waiting for a power-up that is not coming.
BOOLEAN VORNUSB_ResumeFailed(const VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN resumed);
// The three steps before a request that is never parked: resume, finish a
// deferred power-up, clear the resuming flag.
void VORNUSB_ResumeSteps(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN *resumed);
void VORNUSB_ClearSuspendedFlag(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_DRIVER_CONTEXT *context,
                                BOOLEAN resumed);
void VORNUSB_RestartIdleTimerAfterRequest(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_DRIVER_CONTEXT *context,
                                          BOOLEAN resumed, PIRP irp);

// A return to D0 that skipped the SetDevicePower hook: runs it, ends the
// hold and replays the parked requests.
void VORNUSB_CompleteDeferredPowerUp(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension);
void VORNUSB_QueueResumeWorker(VORNUSB_DEVICE_EXTENSION *extension);
void VORNUSB_ResumeWorker(PVOID parameter);
// A deferred power-up is pending: requests of held majors are not parked.
BOOLEAN VORNUSB_IsPowerUpPending(VORNUSB_DEVICE_EXTENSION *extension);

// PoRequestPowerIrp completion functions; the context is the extension.
// The first ends a D0 request of selective suspend, the second one of the
// wake path; the third ends the idle callback's sleep request (its context
// is the callback's wait record).
REQUEST_POWER_COMPLETE VORNUSB_IdleWakeD0Complete;
REQUEST_POWER_COMPLETE VORNUSB_D0RequestComplete;
REQUEST_POWER_COMPLETE VORNUSB_IdleSleepRequestComplete;
