// The bus device's power hooks and its idle rule, which serve the
// children's power, wait-wake and idle requests.
//
// A child's held request (idle, wait-wake, parked D0) lives in its slot of
// VORNBUS_FUNCTION and belongs to whoever takes it out by interlocked
// exchange: that one completes it, once.
#pragma once

#include "framework/framework.h"

typedef struct _VORNBUS_BUS_CONTEXT VORNBUS_BUS_CONTEXT;
typedef struct _VORNBUS_FUNCTION VORNBUS_FUNCTION;

// The SetDevicePower slot (the bus device entering device state `state`).
void VORNBUS_SetDevicePower(PDEVICE_OBJECT bus, DEVICE_POWER_STATE state);
// The DevicePowerFailed slot: the parked child requests get the failure,
// which the bus device's own request reports too.
NTSTATUS VORNBUS_DevicePowerFailed(PDEVICE_OBJECT bus, PIRP irp, POWER_STATE_TYPE type, NTSTATUS status);
// Installed as the extension's IsIdle and IdleWorkRoutine when the bus
// device uses selective suspend: the bus is idle once every started child
// asks to idle.
BOOLEAN VORNBUS_IsBusIdle(VORNUSB_DEVICE_EXTENSION *extension);
void VORNBUS_BusIdleWorker(PVOID parameter);

// Completes the idle requests the bus holds for its children.
void VORNBUS_CompleteChildIdleRequests(VORNBUS_BUS_CONTEXT *context);

// A child's IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION (an internal-table
// handler).
NTSTATUS VORNBUS_ChildIdleNotification(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                       BOOLEAN *complete);

// ---- between the power files ----
// A child's IRP_MN_WAIT_WAKE.
NTSTATUS VORNBUS_ChildWaitWake(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack);
// Completes one child's (or every child's) parked D0 request with `status`,
// logged with `code`.
void VORNBUS_CompleteParkedPowerIrp(VORNBUS_FUNCTION *function, NTSTATUS status, ULONG code);
void VORNBUS_CompleteParkedPowerIrps(VORNBUS_BUS_CONTEXT *context, NTSTATUS status, ULONG code);
// Brings the bus device to D0 for a child.
void VORNBUS_WakeBusForChild(VORNUSB_DEVICE_EXTENSION *bus);
REQUEST_POWER_COMPLETE VORNBUS_BusWakeComplete;
REQUEST_POWER_COMPLETE VORNBUS_BusWaitWakeComplete;
// Cancel routines of a child's held wait-wake and idle requests.
DRIVER_CANCEL VORNBUS_ChildWaitWakeCancel;
DRIVER_CANCEL VORNBUS_ChildIdleCancel;
// The bus device's idle callback (context the bus extension) and the
// completion routine of its idle request.
void VORNBUS_ChildIdleCallback(PVOID context);
IO_COMPLETION_ROUTINE VORNBUS_BusIdleIrpComplete;
// Requests the bus device's WAIT_WAKE on the children's behalf once
// WaitWakeRequested went from 0 to 1; logged with origin and value, codes
// `code` and `code` + 1 on failure.
void VORNBUS_RequestBusWaitWake(VORNUSB_DEVICE_EXTENSION *bus, ULONG origin, ULONG64 value, ULONG code);
// Completes a child's power request, logged with code 31.
NTSTATUS VORNBUS_CompleteChildPowerIrp(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, NTSTATUS status);
// The function list in list order: the first function, and the one after
// `f` (null after the last).
VORNBUS_FUNCTION *VORNBUS_FirstFunction(VORNBUS_BUS_CONTEXT *context);
VORNBUS_FUNCTION *VORNBUS_NextFunction(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *f);
