// The bus device's power hooks and its idle rule, which serve the
// children's power, wait-wake and idle requests.
#pragma once

#include "framework/framework.h"

// The SetDevicePower slot (the bus device entering device state `state`).
void VORNBUS_SetDevicePower(PDEVICE_OBJECT bus, DEVICE_POWER_STATE state);
// The DevicePowerFailed slot.
NTSTATUS VORNBUS_DevicePowerFailed(PDEVICE_OBJECT bus, PIRP irp, POWER_STATE_TYPE type, NTSTATUS status);
// Installed as the extension's IsIdle and IdleWorkRoutine when the bus
// device uses selective suspend.
BOOLEAN VORNBUS_IsBusIdle(VORNUSB_DEVICE_EXTENSION *extension);
void VORNBUS_BusIdleWorker(PVOID parameter);

typedef struct _VORNBUS_BUS_CONTEXT VORNBUS_BUS_CONTEXT;
// Completes the idle requests the bus holds for its children.
void VORNBUS_CompleteChildIdleRequests(VORNBUS_BUS_CONTEXT *context);

// A child's IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION (an internal-table
// handler).
NTSTATUS VORNBUS_ChildIdleNotification(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                       BOOLEAN *complete);
