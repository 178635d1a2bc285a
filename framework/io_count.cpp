// The in-flight count: every wrapper and every USB request holds one while it
// is in the device; the PnP handlers wait on its edges.
#include "io_count.h"

#include "pool_tags.h"

NTSTATUS VORNUSB_InitializeIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    extension->IoCount = 0;
    extension->IoFinalQueued = 0;
    KeInitializeSpinLock(&extension->IoCountLock);
    KeInitializeEvent(&extension->IoRemovedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->IoDrainedEvent, NotificationEvent, TRUE);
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
    extension->IoFinalQueued = 1;
    PWORK_QUEUE_ITEM item = queued == 0 ? extension->IoFinalWorkItem : NULL;
    if (item != NULL) extension->IoFinalWorkItem = NULL;
    KeReleaseSpinLock(&extension->IoCountLock, irql);
    if (item != NULL) ExFreePool(item);
}

void VORNUSB_IoRemovedWorker(PVOID parameter) {
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)parameter;
    KIRQL irql;
    BOOLEAN removed = FALSE;
    KeAcquireSpinLock(&extension->IoCountLock, &irql);
    if (extension->PoolTag == VORNUSB_TAG_GENERAL && extension->PnpState == VORNUSB_PNP_STATE_REMOVED &&
        extension->IoCount <= 0)
        removed = TRUE;
    else
        extension->IoFinalQueued = 0;  // a request came back meanwhile: its end queues the item again
    KeReleaseSpinLock(&extension->IoCountLock, irql);
    // The drain frees the item and may delete the device once this is set.
    if (removed) KeSetEvent(&extension->IoRemovedEvent, IO_NO_INCREMENT, FALSE);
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
        // The state is read after the step, so a removal that began while this
        // request was in flight is seen.
        if (count == 0 && extension->PnpState == VORNUSB_PNP_STATE_REMOVED && extension->IoFinalWorkItem != NULL &&
            extension->IoFinalQueued == 0) {
            extension->IoFinalQueued = 1;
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

void VORNUSB_DrainIoForRemove(VORNUSB_DEVICE_EXTENSION *extension) {
    KeClearEvent(&extension->IoRemovedEvent);
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&extension->IoCountLock, &irql);
        const BOOLEAN idle = extension->IoCount <= 0;
        const BOOLEAN queued = extension->IoFinalQueued != 0;
        // Nothing in flight and the item not out: claim it, so that no late
        // decrement queues it once it is freed.
        if (idle && !queued) extension->IoFinalQueued = 1;
        KeReleaseSpinLock(&extension->IoCountLock, irql);
        if (idle && !queued) break;
        if (!idle && extension->IoFinalWorkItem == NULL) {
            // Nothing can signal the end (AddDevice had no memory for the
            // item): look again after a clock tick.
            LARGE_INTEGER tick;
            tick.QuadPart = -(LONGLONG)KeQueryTimeIncrement();
            KeDelayExecutionThread(KernelMode, FALSE, &tick);
            continue;
        }
        // Either the last request queues the item or it is queued already;
        // the worker sets the event when it finds nothing in flight, and
        // otherwise lets the next end queue it again.
        KeWaitForSingleObject(&extension->IoRemovedEvent, Executive, KernelMode, FALSE, NULL);
        KeAcquireSpinLock(&extension->IoCountLock, &irql);
        const BOOLEAN done = extension->IoCount <= 0;
        if (done) {
            extension->IoFinalQueued = 1;
        } else {
            // A request came in after the worker ran: its end queues it again.
            extension->IoFinalQueued = 0;
            KeClearEvent(&extension->IoRemovedEvent);
        }
        KeReleaseSpinLock(&extension->IoCountLock, irql);
        if (done) break;
    }
    PWORK_QUEUE_ITEM item = (PWORK_QUEUE_ITEM)InterlockedExchangePointer((PVOID *)&extension->IoFinalWorkItem, NULL);
    if (item != NULL) ExFreePool(item);
}
