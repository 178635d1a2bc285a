// IRP_MJ_POWER of a framework device: the device is the power-policy owner
// of its stack. System requests become device requests of its own stack;
// device transitions run at PASSIVE_LEVEL with the function layer's hooks.
//
// Every power request the power wrapper hands in holds one count in flight
// and one count in PowerIrpCount; each path below gives both back exactly
// once (VORNUSB_ReleasePowerRequest) and starts the next power IRP exactly
// once.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"
#include "framework/gate/irp_gate.h"

// The D-state selective suspend puts the device in: the last of the device
// states of S1, S2 and S3 that is a real state below D3 (an unspecified
// entry names no state and is passed over), D2 when that leaves none or D0.
DEVICE_POWER_STATE VORNUSB_SleepDeviceStateFrom(const DEVICE_CAPABILITIES *capabilities);

// Event-log codes of the power path.
enum {
    VORNUSB_LOG_POWER_DISPATCH_COMPLETED = 32,  // IRP, stage 2, status
    VORNUSB_LOG_POWER_PASSED_WITH_ROUTINE = 34,  // IRP, stage 3, routine address
    VORNUSB_LOG_POWER_PASSED = 35,               // IRP, stage 3, 0
    VORNUSB_LOG_POWER_REFUSED = 36,              // IRP, stage 2, status
    VORNUSB_LOG_POWER_FINISH_COMPLETED = 37,     // IRP, stage 2, status
    VORNUSB_LOG_POWER_FINISH_PASSED = 38,        // IRP, stage 3, 0
    VORNUSB_LOG_POWER_QUEUED = 39,               // IRP, stage 1, 1
    VORNUSB_LOG_POWER_WORKER_PASSED = 40,        // IRP, stage 3, 5
    VORNUSB_LOG_EARLY_D_IRP = 12,                // system policy, minor, D, 49
    VORNUSB_LOG_EARLY_D_IRP_FAILED = 13,         // value: status
    VORNUSB_LOG_D_IRP = 14,                      // system policy, minor, D, 50
    VORNUSB_LOG_D_IRP_FAILED = 15,
    VORNUSB_LOG_WAIT_WAKE_REQUESTED = 16,        // wait-wake, IRP_MN_WAIT_WAKE, SystemWake, 6
    VORNUSB_LOG_WAIT_WAKE_FAILED = 17,
    VORNUSB_LOG_WAKE_D0 = 18,                    // wait-wake, IRP_MN_SET_POWER, D0, 7
    VORNUSB_LOG_WAKE_D0_FAILED = 19,
    VORNUSB_LOG_SS_CANCELLED_BY_SET = 60,        // state 4, no IRP, 0
    VORNUSB_LOG_SS_CANCELLED_BY_QUERY = 61,
    VORNUSB_LOG_SS_CANCELLED_AT_D0 = 62,
};

// Stages of a power IRP carried to a worker.
#define VORNUSB_POWER_STAGE_DISPATCH 1L    // queued by dispatch: the IRP has not been down yet
#define VORNUSB_POWER_STAGE_COMPLETION 2L  // queued by a completion routine: the lower drivers are done with it

typedef void VORNUSB_POWER_WORKER(PDEVICE_OBJECT device, PIRP irp, LONG stage);

// Carries a power IRP to PASSIVE_LEVEL (non-paged, the extension's pool
// tag, zero-filled). The work routine frees it.
typedef struct _VORNUSB_POWER_WORK_ITEM {
    PDEVICE_OBJECT DeviceObject;  // referenced until the routine returned
    PIRP Irp;                     // marked pending when the item is queued
    LONG Stage;
    VORNUSB_POWER_WORKER *Routine;
    WORK_QUEUE_ITEM WorkItem;  // VORNUSB_PowerWorkRoutine on the delayed work queue
} VORNUSB_POWER_WORK_ITEM;

// The DispatchPower slot of every driver. STATUS_PENDING when the IRP went
// down with a completion routine or to a worker; the lower driver's status
// when it went down without one; else the refusal's status.
NTSTATUS VORNUSB_DispatchPower(PDEVICE_OBJECT device, PIRP irp);

// The oldest family (system version code 1): the DispatchPower95 slot, and
// the simple policy it applies, which that family's PnP handler also uses
// for its power-policy minor. The policy reads Parameters.Power.
NTSTATUS VORNUSB_DispatchPower95(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VORNUSB_ApplyPowerPolicy(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack);

// ---- the steps the dispatch routine, the completion routines and the
// workers share ----

// Queues `routine` for the IRP on the delayed work queue and marks the IRP
// pending: STATUS_PENDING, or STATUS_INSUFFICIENT_RESOURCES / the reference's
// failure (then nothing was queued or marked).
NTSTATUS VORNUSB_QueueDevicePowerWork(PDEVICE_OBJECT device, PIRP irp, LONG stage, VORNUSB_POWER_WORKER *routine);
void VORNUSB_PowerWorkRoutine(PVOID parameter);

// Starts the next power IRP, sets the status and completes the IRP.
NTSTATUS VORNUSB_CompletePowerIrp(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status);
// Refused by the dispatch routine: logged, completed, released.
NTSTATUS VORNUSB_RefusePowerIrp(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status);
// Passes the IRP down from the dispatch routine. Without a routine the next
// power IRP is started first, the request released after the call and the
// lower status returned; with one the IRP is marked pending, the routine
// (context the device object) releases it, and STATUS_PENDING is returned.
NTSTATUS VORNUSB_PassPowerIrpDown(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine);
// Starts the next power IRP for the IRP, when the companion library gave the
// routine.
void VORNUSB_StartNextPowerIrp(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp);

// Ends a device power IRP: a stage-2 IRP or a failure is completed with
// `status`, a stage-1 IRP with success is passed down without a completion
// routine; then the request is released.
NTSTATUS VORNUSB_FinishDevicePowerIrp(PDEVICE_OBJECT device, PIRP irp, LONG stage, NTSTATUS status);

// Requests the D-IRP that a system IRP (which has been down already) asks
// for; the S-IRP then belongs to the D-IRP's completion. A failure is the
// caller's to complete the S-IRP with.
NTSTATUS VORNUSB_RequestDevicePowerIrp(PDEVICE_OBJECT device, PIRP systemIrp, SYSTEM_POWER_STATE state);

// Leaving D0: holds new requests and waits until only power requests are in
// flight; no count is given up meanwhile. The caller holds the pending-IRP
// queue's spin lock, taken at `irql`; it is released for the wait and held
// again on return. PASSIVE_LEVEL before the lock was taken.
NTSTATUS VORNUSB_DrainForPowerDown(PDEVICE_OBJECT device, KIRQL irql);

// A power-up to D0 failed and no DevicePowerFailed hook took it over: ends
// the hold, so the parked requests and those still to come reach the
// function layer instead of waiting for a power-up that is not coming.
void VORNUSB_EndHoldAfterFailedPowerUp(PDEVICE_OBJECT device);

// Completion routines (context the device object).
IO_COMPLETION_ROUTINE VORNUSB_QueryD0Complete;
IO_COMPLETION_ROUTINE VORNUSB_SystemPowerIrpComplete;
IO_COMPLETION_ROUTINE VORNUSB_PowerUpComplete;
// PoRequestPowerIrp completions of a D-IRP requested for an S-IRP: the
// first's context is the S-IRP, the second's (the S-IRP was completed early)
// the device object.
REQUEST_POWER_COMPLETE VORNUSB_DevicePowerIrpComplete;
REQUEST_POWER_COMPLETE VORNUSB_EarlyD0Complete;

// Workers.
VORNUSB_POWER_WORKER VORNUSB_QueryLowPowerWorker;
VORNUSB_POWER_WORKER VORNUSB_SystemPowerWorker;
VORNUSB_POWER_WORKER VORNUSB_SetDevicePowerWorker;
VORNUSB_POWER_WORKER VORNUSB_PowerUpFailedWorker;

// Parameters.Power.Type as the requester stored it: any 32-bit value may
// arrive, so it is read as a number, not as the enumeration.
inline ULONG VORNUSB_PowerTypeOf(const IO_STACK_LOCATION *stack) {
    ULONG type;
    RtlCopyMemory(&type, &stack->Parameters.Power.Type, sizeof type);
    return type;
}

// The device mutex, which serialises the hooks and power decisions against
// create and close. PASSIVE_LEVEL.
void VORNUSB_AcquireDeviceMutex(VORNUSB_DEVICE_EXTENSION *extension);
void VORNUSB_ReleaseDeviceMutex(VORNUSB_DEVICE_EXTENSION *extension);

// The QueryDevicePowerState hook, or the default rule: any D other than D0
// is busy while a handle is open.
NTSTATUS VORNUSB_QueryDevicePower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE state);
// Stores a D-state granted by a query and tells DevicePowerStateChanged when
// it differs from the one stored.
void VORNUSB_NoteGrantedPowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);
