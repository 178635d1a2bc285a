// Wait-wake of a device whose RemoteWakeEnabled is 1: the framework keeps an
// IRP_MN_WAIT_WAKE pending below while the device may wake the system.
//
// WaitWakeIrp is stored only by the dispatch of a WAIT_WAKE and taken (by
// interlocked exchange) only by the completion routine or the canceller;
// WaitWakeCompletionClaim decides which of those two completes an IRP the
// canceller took, so each WAIT_WAKE is completed exactly once.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// Requests a WAIT_WAKE for the device's own stack; STATUS_DEVICE_BUSY while
// one requested earlier is still outstanding.
NTSTATUS VORNUSB_ArmWaitWake(VORNUSB_DEVICE_EXTENSION *extension);
// Cancels the WAIT_WAKE passed down, if any; no later one goes down until
// the next arm.
void VORNUSB_CancelWaitWake(VORNUSB_DEVICE_EXTENSION *extension);

// IRP_MN_WAIT_WAKE reaching the power dispatch routine (counted by the power
// wrapper): refused, or passed down with VORNUSB_WaitWakeComplete.
NTSTATUS VORNUSB_DispatchWaitWake(PDEVICE_OBJECT device, PIRP irp);
// Completion routine of the WAIT_WAKE passed down; context the device object.
IO_COMPLETION_ROUTINE VORNUSB_WaitWakeComplete;
// PoRequestPowerIrp completion of the framework's own WAIT_WAKE; context the
// extension. After a wake it brings the device back to D0.
REQUEST_POWER_COMPLETE VORNUSB_WaitWakeRequestComplete;
