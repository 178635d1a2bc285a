// The queue's start and current-changed routines. Only children queue
// requests, and the bus creates none yet: these stand in until the
// children's internal requests arrive, and are never reached before.
#include "bus/urbs/urb_queue.h"

NTSTATUS VORNBUS_SendChildUrb(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    UNREFERENCED_PARAMETER(queue);
    UNREFERENCED_PARAMETER(irp);
    return STATUS_NOT_IMPLEMENTED;
}

void VORNBUS_SetUrbCallback(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    UNREFERENCED_PARAMETER(irp);
    queue->CurrentSender = NULL;
}

// The children's internal requests until the URB filter and queue exist:
// every one goes to the bus device unchanged (an orphan fails it).
#include "bus/children/children.h"

NTSTATUS VORNBUS_ChildDispatchInternal(PDEVICE_OBJECT child, PIRP irp) {
    BOOLEAN complete = TRUE;
    NTSTATUS status =
        VORNBUS_ChildForwardInternal(VORNUSB_ExtensionOf(child), irp, IoGetCurrentIrpStackLocation(irp), &complete);
    if (!complete) return status;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
