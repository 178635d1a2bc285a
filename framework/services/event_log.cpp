// The event log's writers. Every writer fills one whole slot (header and both
// copies) under the lock, so a debugger never sees a header next to the
// copies of an older event.
#include "framework/services/event_log.h"

#include "framework/services/pool_tags.h"

namespace {

constexpr ULONG64 kTicksPerMs = 10000;             // system time is in 100 ns units
constexpr ULONG64 kMsPerDay = 24ull * 3600 * 1000;  // 86,400,000

// The slot an event goes to, with its header stamped and its copies zeroed.
// Called with the lock held.
ULONG TakeSlot(VORNUSB_EVENT_LOG *log, ULONG kind, ULONG64 value, ULONG code) {
    ULONG index = log->NextIndex;
    if (index >= VORNUSB_EVENT_LOG_ENTRIES) index = 0;
    log->NextIndex = index + 1 == VORNUSB_EVENT_LOG_ENTRIES ? 0 : index + 1;
    VORNUSB_EVENT_LOG_BLOCK *block = log->Entries;
    VORNUSB_EVENT_LOG_ENTRY *entry = &block->Entries[index];
    RtlZeroMemory(entry, sizeof *entry);
    RtlZeroMemory(&block->IrpCopies[index], sizeof block->IrpCopies[index]);
    RtlZeroMemory(&block->StackCopies[index], sizeof block->StackCopies[index]);
    entry->Kind = kind;
    entry->Code = code;
    VORNUSB_GetTimeOfDayMs(&entry->TimeOfDay);
    entry->Value = value;
    return index;
}

// The IRP's current stack location, or null when it has none: a location
// number outside 1..StackCount means the pointer is not inside the IRP's own
// stack, and copying from it would read past the IRP.
const IO_STACK_LOCATION *CurrentLocation(const IRP *irp) {
    if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) return NULL;
    return IoGetCurrentIrpStackLocation(const_cast<IRP *>(irp));
}

}  // namespace

NTSTATUS VORNUSB_CreateEventLog(VORNUSB_EVENT_LOG *log) {
    KeInitializeSpinLock(&log->Lock);
    log->NextIndex = 0;
    log->Entries = (VORNUSB_EVENT_LOG_BLOCK *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNUSB_EVENT_LOG_BLOCK),
                                                                     VORNUSB_TAG_EVENT_LOG);
    if (log->Entries == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Zero is VORNUSB_EVENT_EMPTY for every entry.
    RtlZeroMemory(log->Entries, sizeof(VORNUSB_EVENT_LOG_BLOCK));
    return STATUS_SUCCESS;
}

void VORNUSB_FreeEventLog(VORNUSB_EVENT_LOG *log) {
    if (log->Entries != NULL) ExFreePool(log->Entries);
    log->Entries = NULL;
}

void VORNUSB_LogPowerRequest(VORNUSB_EVENT_LOG *log, DEVICE_OBJECT *device, DEVICE_OBJECT *target, ULONG origin,
                             UCHAR minorFunction, ULONG powerState, ULONG64 value, ULONG code) {
    if (log == NULL || log->Entries == NULL) return;
    KIRQL oldIrql;
    KeAcquireSpinLock(&log->Lock, &oldIrql);
    const ULONG index = TakeSlot(log, VORNUSB_EVENT_POWER_REQUEST, value, code);
    VORNUSB_EVENT_POWER_REQUEST_DATA *data = &log->Entries->Entries[index].PowerRequest;
    data->DeviceObject = device;
    data->TargetDeviceObject = target;
    data->Origin = origin;
    data->MinorFunction = minorFunction;
    data->PowerState = powerState;
    KeReleaseSpinLock(&log->Lock, oldIrql);
}

void VORNUSB_LogIrp(VORNUSB_EVENT_LOG *log, IRP *irp, ULONG stage, ULONG64 value, ULONG code) {
    if (log == NULL || log->Entries == NULL) return;
    KIRQL oldIrql;
    KeAcquireSpinLock(&log->Lock, &oldIrql);
    const ULONG index = TakeSlot(log, VORNUSB_EVENT_IRP, value, code);
    VORNUSB_EVENT_IRP_DATA *data = &log->Entries->Entries[index].IrpSeen;
    data->Stage = stage;
    data->Irp = irp;
    if (irp != NULL) {
        RtlCopyMemory(&log->Entries->IrpCopies[index], irp, sizeof(IRP));
        const IO_STACK_LOCATION *stack = CurrentLocation(irp);
        if (stack != NULL) {
            RtlCopyMemory(&log->Entries->StackCopies[index], stack, sizeof(IO_STACK_LOCATION));
            data->MinorFunction = stack->MinorFunction;
            data->PowerType = (ULONG)stack->Parameters.Power.Type;
            data->PowerState = (ULONG)stack->Parameters.Power.State.SystemState;
        }
    }
    KeReleaseSpinLock(&log->Lock, oldIrql);
}

void VORNUSB_LogState(VORNUSB_EVENT_LOG *log, ULONG state, IRP *irp, ULONG64 value, ULONG code) {
    if (log == NULL || log->Entries == NULL) return;
    KIRQL oldIrql;
    KeAcquireSpinLock(&log->Lock, &oldIrql);
    const ULONG index = TakeSlot(log, VORNUSB_EVENT_STATE, value, code);
    VORNUSB_EVENT_STATE_DATA *data = &log->Entries->Entries[index].StateChange;
    data->State = state;
    data->Irp = irp;
    if (irp != NULL) RtlCopyMemory(&log->Entries->IrpCopies[index], irp, sizeof(IRP));
    KeReleaseSpinLock(&log->Lock, oldIrql);
}

void VORNUSB_GetTimeOfDayMs(ULONG *milliseconds) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    *milliseconds = (ULONG)(((ULONG64)now.QuadPart / kTicksPerMs) % kMsPerDay);
}
