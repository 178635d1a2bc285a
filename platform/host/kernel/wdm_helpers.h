// The few request-handling steps every simulated or test-only WDM driver
// repeats: forward and wait, pass down, complete.
#pragma once

#include "km/km.h"

namespace sim::wdm {

// Completion routine that signals the event given as its context and keeps the IRP.
NTSTATUS SignalDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Sends the IRP's current request to `lower` and waits for it (PASSIVE_LEVEL).
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

}  // namespace sim::wdm
