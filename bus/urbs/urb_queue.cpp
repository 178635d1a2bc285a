// The bus URB queue: queueing, starting, finishing, cancelling and aborting
// the children's queued requests, and closing the queue at teardown.
//
// The dispatching flag lets one routine at a time start requests, so a
// request that completes inside its send does not start the next one
// recursively. Whoever finds the flag set leaves the starting to its owner;
// the owner therefore clears it only under the lock hold that saw nothing
// left to start, or a finish landing in between would be lost.
#include "bus/urbs/child_urbs.h"

namespace {

void DropCount(VORNBUS_URB_QUEUE *queue) {
    if (InterlockedDecrement(&queue->Count) == 0 && queue->Closed) KeSetEvent(&queue->Drained, IO_NO_INCREMENT, FALSE);
}

void CompleteUrbIrp(VORNBUS_URB_QUEUE *queue, PIRP irp, NTSTATUS status, USBD_STATUS urbStatus) {
    PURB urb = (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
    if (urb != NULL && urbStatus != 0) urb->UrbHeader.Status = urbStatus;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    DropCount(queue);
}

// Under the lock.
void MakeCurrent(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    queue->Current = irp;
    queue->CurrentReferences = 1;
    queue->CurrentChanged(queue, irp);
}

}  // namespace

void VORNBUS_SetUrbCallback(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    queue->CurrentSender = irp != NULL ? (VORNBUS_FUNCTION *)VORNBUS_IRP_SENDER(irp) : NULL;
}

BOOLEAN VORNBUS_UrbSentBy(PIRP irp, VORNBUS_FUNCTION *sender) {
    return (VORNBUS_FUNCTION *)VORNBUS_IRP_SENDER(irp) == sender;
}

void VORNBUS_RunUrbQueue(VORNBUS_URB_QUEUE *queue) {
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    for (;;) {
        if (queue->Current != NULL || IsListEmpty(&queue->Waiting)) break;
        PLIST_ENTRY entry = RemoveHeadList(&queue->Waiting);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            // Its cancellation is in progress: the cancel routine owns it
            // and finds it off the list; the ones behind it go on.
            InitializeListHead(entry);
            continue;
        }
        MakeCurrent(queue, irp);
        KeReleaseSpinLock(&queue->Lock, irql);
        queue->StartRoutine(queue, queue->Target, irp, IoGetCurrentIrpStackLocation(irp), TRUE);
        KeAcquireSpinLock(&queue->Lock, &irql);
    }
    queue->Dispatching = FALSE;
    KeReleaseSpinLock(&queue->Lock, irql);
}

NTSTATUS VORNBUS_QueueChildUrb(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    KIRQL irql;
    // One count for the IRP, and one for this call while it still uses the
    // queue: a closing queue is freed once the count reaches 0.
    InterlockedIncrement(&queue->Count);
    InterlockedIncrement(&queue->Count);
    NTSTATUS status = STATUS_PENDING;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (queue->Closed) {
        KeReleaseSpinLock(&queue->Lock, irql);
        CompleteUrbIrp(queue, irp, STATUS_DELETE_PENDING, USBD_STATUS_DEVICE_GONE);
        status = STATUS_DELETE_PENDING;
    } else if (queue->Current != NULL || queue->Dispatching) {
        VORNBUS_IRP_QUEUE(irp) = queue;
        IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_PENDING;
        IoSetCancelRoutine(irp, VORNBUS_ChildUrbCancel);
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
            KeReleaseSpinLock(&queue->Lock, irql);
            // Marked pending already: the status travels in the IRP.
            CompleteUrbIrp(queue, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        } else {
            InsertTailList(&queue->Waiting, &irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&queue->Lock, irql);
        }
    } else {
        MakeCurrent(queue, irp);
        queue->Dispatching = TRUE;
        KeReleaseSpinLock(&queue->Lock, irql);
        status = queue->StartRoutine(queue, queue->Target, irp, IoGetCurrentIrpStackLocation(irp), FALSE);
        VORNBUS_RunUrbQueue(queue);
    }
    DropCount(queue);
    return status;
}

NTSTATUS VORNBUS_SendChildUrb(VORNBUS_URB_QUEUE *queue, PDEVICE_OBJECT target, PIRP irp, PIO_STACK_LOCATION stack,
                              BOOLEAN fromQueue) {
    VORNBUS_BUS_CONTEXT *context = CONTAINING_RECORD(queue, VORNBUS_BUS_CONTEXT, UrbQueue);
    IoSetCompletionRoutine(irp, VORNBUS_ChildUrbComplete, context, TRUE, TRUE, TRUE);
    if (!fromQueue) IoMarkIrpPending(irp);
    PURB urb = (PURB)stack->Parameters.Others.Argument1;
    const VORNBUS_URB_ROW *row = VORNBUS_UrbRow(urb->UrbHeader.Function);
    // A request that waited while the device went away is not sent to it:
    // it ends as the stack would end it, and the queue moves on.
    if (context->Extension->Gone) {
        irp->IoStatus.Information = 0;
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        VORNBUS_FinishChildUrb(queue, irp, STATUS_DELETE_PENDING);
        return fromQueue ? STATUS_DELETE_PENDING : STATUS_PENDING;
    }
    NTSTATUS status;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && row != NULL && (row->Flags & VORNBUS_URB_PASSIVE) != 0) {
        VORNUSB_CALL_DRIVER_WORK_ITEM *work = (VORNUSB_CALL_DRIVER_WORK_ITEM *)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(VORNUSB_CALL_DRIVER_WORK_ITEM), VORNUSB_TAG_GENERAL);
        if (work == NULL) {
            irp->IoStatus.Information = 0;
            urb->UrbHeader.Status = USBD_STATUS_NO_MEMORY;
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            VORNBUS_FinishChildUrb(queue, irp, STATUS_INSUFFICIENT_RESOURCES);
            return fromQueue ? STATUS_INSUFFICIENT_RESOURCES : STATUS_PENDING;
        }
        RtlZeroMemory(work, sizeof *work);
        work->DeviceObject = target;
        work->Irp = irp;
        ExInitializeWorkItem(&work->WorkItem, VORNUSB_CallDriverWorkRoutine, work);
        ExQueueWorkItem(&work->WorkItem, CriticalWorkQueue);
        status = STATUS_PENDING;
    } else {
        status = IoCallDriver(target, irp);
    }
    return fromQueue ? status : STATUS_PENDING;
}

NTSTATUS VORNBUS_ChildUrbComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(device);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    VORNBUS_FinishChildUrb(&((VORNBUS_BUS_CONTEXT *)context)->UrbQueue, irp, irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VORNBUS_FinishChildUrb(VORNBUS_URB_QUEUE *queue, PIRP irp, NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (queue->Current != irp) {
        KeReleaseSpinLock(&queue->Lock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS final = status == STATUS_MORE_PROCESSING_REQUIRED ? irp->IoStatus.Status : status;
    if (--queue->CurrentReferences != 0) {
        KeReleaseSpinLock(&queue->Lock, irql);
        return final;
    }
    queue->Current = NULL;
    const BOOLEAN dispatching = queue->Dispatching;
    queue->Dispatching = TRUE;
    queue->CurrentChanged(queue, NULL);
    KeReleaseSpinLock(&queue->Lock, irql);
    if (status != STATUS_MORE_PROCESSING_REQUIRED && irp->IoStatus.Status == STATUS_PENDING)
        irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (!dispatching) VORNBUS_RunUrbQueue(queue);
    // Last: a closing queue may be freed once its count reaches 0.
    DropCount(queue);
    return final;
}

void VORNBUS_ChildUrbCancel(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    VORNBUS_URB_QUEUE *queue = (VORNBUS_URB_QUEUE *)VORNBUS_IRP_QUEUE(irp);
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&queue->Lock, irql);
    CompleteUrbIrp(queue, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

void VORNBUS_AbortChildUrbs(VORNBUS_URB_QUEUE *queue, VORNBUS_URB_MATCH_ROUTINE *match, VORNBUS_FUNCTION *sender) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    for (PLIST_ENTRY entry = queue->Waiting.Flink; entry != &queue->Waiting;) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (match(irp, sender) && IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            InsertTailList(&taken, entry);
        }
        entry = next;
    }
    PIRP finished = NULL;
    PIRP current = queue->Current;
    if (current != NULL && match(current, sender)) {
        ++queue->CurrentReferences;
        KeReleaseSpinLock(&queue->Lock, irql);
        IoCancelIrp(current);
        KeAcquireSpinLock(&queue->Lock, &irql);
        if (--queue->CurrentReferences == 0) {
            queue->Current = NULL;
            queue->CurrentChanged(queue, NULL);
            finished = current;
        }
    }
    // The queue must move on behind a request finished here.
    BOOLEAN run = FALSE;
    if (finished != NULL && !queue->Dispatching) {
        queue->Dispatching = TRUE;
        run = TRUE;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    if (finished != NULL) {
        if (finished->IoStatus.Status == STATUS_PENDING) finished->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(finished, IO_NO_INCREMENT);
    }
    while (!IsListEmpty(&taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        CompleteUrbIrp(queue, irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    if (run) VORNBUS_RunUrbQueue(queue);
    if (finished != NULL) DropCount(queue);
}

void VORNBUS_CloseUrbQueue(VORNBUS_URB_QUEUE *queue) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    queue->Closed = TRUE;
    while (!IsListEmpty(&queue->Waiting)) {
        PLIST_ENTRY entry = RemoveHeadList(&queue->Waiting);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL)
            InsertTailList(&taken, entry);
        else
            InitializeListHead(entry);  // its cancel routine completes it
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    while (!IsListEmpty(&taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        CompleteUrbIrp(queue, irp, STATUS_DELETE_PENDING, USBD_STATUS_DEVICE_GONE);
    }
    if (queue->Count != 0) KeWaitForSingleObject(&queue->Drained, Executive, KernelMode, FALSE, NULL);
}
