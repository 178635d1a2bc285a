// Parking and replay. The queue lock is never held across a completion or a
// replay routine; whoever takes the cancel routine back owns the IRP.
#include "framework/gate/pending_irp_queue.h"

namespace {

void CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

PLIST_ENTRY EntryOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP IrpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

}  // namespace

NTSTATUS VORNUSB_QueueIrp(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PDRIVER_DISPATCH replay) {
    if (extension == NULL || irp == NULL) return STATUS_INVALID_PARAMETER;
    if (irp->Cancel) {
        CompleteWith(irp, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    irp->Tail.Overlay.DriverContext[0] = (PVOID)replay;
    // Pending before anyone else can reach it: once the cancel routine is
    // published the IRP may be completed at any moment.
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    InsertTailList(&queue->Irps, EntryOf(irp));
    IoSetCancelRoutine(irp, VORNUSB_CancelQueuedIrp);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        RemoveEntryList(EntryOf(irp));
        KeReleaseSpinLock(&queue->Lock, irql);
        CompleteWith(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    return STATUS_PENDING;
}

void VORNUSB_ReplayQueuedIrps(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return;
    VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    while (!IsListEmpty(&queue->Irps)) {
        PIRP irp = IrpOf(RemoveHeadList(&queue->Irps));
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            // Its cancel routine is running and waits for the lock; its
            // unlink must find nothing to unlink.
            InitializeListHead(EntryOf(irp));
            continue;
        }
        if (irp->Cancel) {
            InsertTailList(&cancelled, EntryOf(irp));
            continue;
        }
        KeReleaseSpinLock(&queue->Lock, irql);
        if (queue->HoldState == VORNUSB_REMOVED) {
            CompleteWith(irp, STATUS_DELETE_PENDING);
        } else {
            PDRIVER_DISPATCH replay = (PDRIVER_DISPATCH)irp->Tail.Overlay.DriverContext[0];
            replay(device, irp);
        }
        KeAcquireSpinLock(&queue->Lock, &irql);
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    while (!IsListEmpty(&cancelled)) CompleteWith(IrpOf(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
}

void VORNUSB_CancelQueuedIrp(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    VORNUSB_PENDING_IRP_QUEUE *queue = &VORNUSB_ExtensionOf(device)->PendingIrpQueue;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    RemoveEntryList(EntryOf(irp));
    InitializeListHead(EntryOf(irp));
    KeReleaseSpinLock(&queue->Lock, irql);
    CompleteWith(irp, STATUS_CANCELLED);
}
