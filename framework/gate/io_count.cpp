// The in-flight count: every wrapper and every USB request holds one while it
// is in the device; the PnP handlers wait on its edges.
#include "framework/gate/io_count.h"

#include "framework/services/pool_tags.h"

namespace {

// IoFinalQueued: 0 the item may be queued, 1 queued, 2 its worker found the
// device removed and idle (or the drain claimed it).
constexpr LONG kFinalQueued = 1;
constexpr LONG kFinalRan = 2;

}  // namespace

NTSTATUS VORNUSB_InitializeIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    extension->IoCount = 0;
    extension->IoFinalQueued = 0;
    KeInitializeSpinLock(&extension->IoCountLock);
    KeInitializeEvent(&extension->IoRemovedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->IoDrainedEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->IoPowerDrainEvent, NotificationEvent, TRUE);
    PWORK_QUEUE_ITEM item =
        (PWORK_QUEUE_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(WORK_QUEUE_ITEM), extension->PoolTag);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(item, sizeof *item);
    ExInitializeWorkItem(item, VORNUSB_IoRemovedWorker, extension);
    extension->IoFinalWorkItem = item;
    return STATUS_SUCCESS;
}

void VORNUSB_FreeIoFinalWorkItem(VORNUSB_DEVICE_EXTENSION *extension) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoCountLock, &irql);
    // Claiming the queued flag first keeps anyone from queueing it afterwards.
    const LONG queued = extension->IoFinalQueued;
    extension->IoFinalQueued = kFinalRan;
    PWORK_QUEUE_ITEM item = queued == 0 ? extension->IoFinalWorkItem : NULL;
    if (item != NULL) extension->IoFinalWorkItem = NULL;
    KeReleaseSpinLock(&extension->IoCountLock, irql);
    if (item != NULL) ExFreePool(item);
}

void VORNUSB_IoRemovedWorker(PVOID parameter) {
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)parameter;
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoCountLock, &irql);
    if (extension->PoolTag == VORNUSB_TAG_GENERAL && extension->PnpState == VORNUSB_PNP_STATE_REMOVED &&
        extension->IoCount <= 0) {
        // Under the lock: the drain frees the item and may delete the device
        // as soon as it sees this, so releasing the lock is the last touch.
        extension->IoFinalQueued = kFinalRan;
        KeSetEvent(&extension->IoRemovedEvent, IO_NO_INCREMENT, FALSE);
    } else {
        extension->IoFinalQueued = 0;  // a request came back meanwhile: its end queues the item again
    }
    KeReleaseSpinLock(&extension->IoCountLock, irql);
}

LONG VORNUSB_IncrementIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoCountLock, &irql);
    LONG count = extension->IoCount;
    if (count >= 0) {
        count = ++extension->IoCount;
        if (count == 2) KeClearEvent(&extension->IoDrainedEvent);
    }
    KeReleaseSpinLock(&extension->IoCountLock, irql);
    return count;
}

LONG VORNUSB_DecrementIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoCountLock, &irql);
    LONG count = extension->IoCount;
    if (count > 0) {
        count = --extension->IoCount;
        if (count == 1) KeSetEvent(&extension->IoDrainedEvent, IO_NO_INCREMENT, FALSE);
        // Any request leaving may be the last non-power one a power drain
        // waits for; the drain compares the counts itself.
        KeSetEvent(&extension->IoPowerDrainEvent, IO_NO_INCREMENT, FALSE);
        // The state is read after the step, so a removal that began while this
        // request was in flight is seen.
        if (count == 0 && extension->PnpState == VORNUSB_PNP_STATE_REMOVED && extension->IoFinalWorkItem != NULL &&
            extension->IoFinalQueued == 0) {
            extension->IoFinalQueued = kFinalQueued;
            ExQueueWorkItem(extension->IoFinalWorkItem, DelayedWorkQueue);
        }
    }
    KeReleaseSpinLock(&extension->IoCountLock, irql);
    return count;
}

LONG VORNUSB_ReadIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&extension->IoCountLock, &irql);
    LONG count = extension->IoCount;
    KeReleaseSpinLock(&extension->IoCountLock, irql);
    return count;
}

void VORNUSB_WaitForIoDrained(VORNUSB_DEVICE_EXTENSION *extension) {
    while (VORNUSB_ReadIoCount(extension) > 1)
        KeWaitForSingleObject(&extension->IoDrainedEvent, Executive, KernelMode, FALSE, NULL);
}

void VORNUSB_WaitForPowerRequestsOnly(VORNUSB_DEVICE_EXTENSION *extension, PKSPIN_LOCK lock, KIRQL irql) {
    for (;;) {
        // Cleared before the look, so a decrement after the look wakes the wait.
        KeClearEvent(&extension->IoPowerDrainEvent);
        if (VORNUSB_ReadIoCount(extension) <= extension->PowerIrpCount) return;
        KeReleaseSpinLock(lock, irql);
        KeWaitForSingleObject(&extension->IoPowerDrainEvent, Executive, KernelMode, FALSE, NULL);
        KIRQL again;
        KeAcquireSpinLock(lock, &again);
    }
}

void VORNUSB_WaitForLateRequests(VORNUSB_DEVICE_EXTENSION *extension) {
    // The count is read under its lock, so once it reads 0 the last
    // decrement has let go of the lock, its last touch of the extension.
    while (VORNUSB_ReadIoCount(extension) > 0) {
        LARGE_INTEGER tick;
        tick.QuadPart = -(LONGLONG)KeQueryTimeIncrement();
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
}

void VORNUSB_DrainIoForRemove(VORNUSB_DEVICE_EXTENSION *extension) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&extension->IoCountLock, &irql);
        const BOOLEAN idle = extension->IoCount <= 0;
        const LONG queued = extension->IoFinalQueued;
        if (idle && queued != kFinalQueued) {
            // Nothing in flight and the item not out (or done): claim it, so
            // that no late decrement queues it once it is freed.
            extension->IoFinalQueued = kFinalRan;
            KeReleaseSpinLock(&extension->IoCountLock, irql);
            break;
        }
        if (!idle && queued == kFinalRan) {
            // The worker saw an earlier end; requests came back since.
            extension->IoFinalQueued = 0;
            KeClearEvent(&extension->IoRemovedEvent);
        }
        KeReleaseSpinLock(&extension->IoCountLock, irql);
        if (extension->IoFinalWorkItem == NULL) {
            // Nothing can signal the end (AddDevice had no memory for the
            // item): look again after a clock tick.
            LARGE_INTEGER tick;
            tick.QuadPart = -(LONGLONG)KeQueryTimeIncrement();
            KeDelayExecutionThread(KernelMode, FALSE, &tick);
            continue;
        }
        // The last request queues the item, or it is queued already; the
        // worker sets the event when it finds nothing in flight.
        KeWaitForSingleObject(&extension->IoRemovedEvent, Executive, KernelMode, FALSE, NULL);
    }
    PWORK_QUEUE_ITEM item = (PWORK_QUEUE_ITEM)InterlockedExchangePointer((PVOID *)&extension->IoFinalWorkItem, NULL);
    if (item != NULL) ExFreePool(item);
}
