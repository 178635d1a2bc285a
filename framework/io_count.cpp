// Set-up and teardown of the in-flight count.
#include "io_count.h"

#include "pool_tags.h"

NTSTATUS VORNUSB_InitializeIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    extension->IoCount = 0;
    extension->IoFinalQueued = 0;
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
    // Claiming the queued flag first keeps anyone from queueing it afterwards.
    if (InterlockedExchange(&extension->IoFinalQueued, 1) != 0) return;
    PWORK_QUEUE_ITEM item = (PWORK_QUEUE_ITEM)InterlockedExchangePointer((PVOID *)&extension->IoFinalWorkItem, NULL);
    if (item != NULL) ExFreePool(item);
}

void VORNUSB_IoRemovedWorker(PVOID parameter) {
    VORNUSB_DEVICE_EXTENSION *extension = (VORNUSB_DEVICE_EXTENSION *)parameter;
    if (extension->PoolTag == VORNUSB_TAG_GENERAL && extension->PnpState == VORNUSB_PNP_STATE_REMOVED &&
        InterlockedCompareExchange(&extension->IoCount, 0, 0) <= 0)
        KeSetEvent(&extension->IoRemovedEvent, IO_NO_INCREMENT, FALSE);
}

LONG VORNUSB_IncrementIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return 0;
    for (;;) {
        LONG count = InterlockedCompareExchange(&extension->IoCount, 0, 0);
        if (count < 0) return count;
        if (InterlockedCompareExchange(&extension->IoCount, count + 1, count) != count) continue;
        if (count + 1 == 2) KeClearEvent(&extension->IoDrainedEvent);
        return count + 1;
    }
}

LONG VORNUSB_DecrementIoCount(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return 0;
    const ULONG state = extension->PnpState;
    for (;;) {
        LONG count = InterlockedCompareExchange(&extension->IoCount, 0, 0);
        if (count <= 0) return count;
        if (InterlockedCompareExchange(&extension->IoCount, count - 1, count) != count) continue;
        const LONG now = count - 1;
        if (now == 1) KeSetEvent(&extension->IoDrainedEvent, IO_NO_INCREMENT, FALSE);
        if (now <= 0 && state == VORNUSB_PNP_STATE_REMOVED && extension->IoFinalWorkItem != NULL &&
            InterlockedExchange(&extension->IoFinalQueued, 1) == 0)
            ExQueueWorkItem(extension->IoFinalWorkItem, DelayedWorkQueue);
        return now;
    }
}
