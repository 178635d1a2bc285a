// The few request-handling steps every simulated or test-only WDM driver
// repeats: forward and wait, pass down, complete, answer a capability query.
#pragma once

#include "km/km.h"

namespace sim::wdm {

// Completion routine that signals the event given as its context and keeps the IRP.
NTSTATUS SignalDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Sends the IRP's current request to `lower` and waits for it (PASSIVE_LEVEL).
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// A bus driver's answer to IRP_MN_QUERY_CAPABILITIES: `fill` edits a full
// record that starts as the caller's, and only the caller's Size bytes go
// back (an older caller sends a shorter block); Size and Version stay the
// caller's.
template <class Fill>
void AnswerCapabilities(PDEVICE_CAPABILITIES caps, Fill fill) {
    DEVICE_CAPABILITIES answer;
    RtlZeroMemory(&answer, sizeof answer);
    const size_t size = caps->Size < sizeof answer ? caps->Size : sizeof answer;
    RtlCopyMemory(&answer, caps, size);
    fill(answer);
    const size_t head = FIELD_OFFSET(DEVICE_CAPABILITIES, Version) + sizeof(USHORT);
    if (size > head) RtlCopyMemory(reinterpret_cast<PUCHAR>(caps) + head, reinterpret_cast<PUCHAR>(&answer) + head, size - head);
}

}  // namespace sim::wdm
