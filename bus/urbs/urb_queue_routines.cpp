// The queue's start and current-changed routines, and the children's
// internal-request entry, as they stand until the URB filter and queue
// arrive: children's internal requests go to the bus device unchanged, so
// nothing is queued and the two routines are never reached.
#include "bus/urbs/urb_queue.h"

#include "bus/children/children.h"

NTSTATUS VORNBUS_SendChildUrb(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    UNREFERENCED_PARAMETER(queue);
    UNREFERENCED_PARAMETER(irp);
    return STATUS_NOT_IMPLEMENTED;
}

void VORNBUS_SetUrbCallback(VORNBUS_URB_QUEUE *queue, PIRP irp) {
    UNREFERENCED_PARAMETER(irp);
    queue->CurrentSender = NULL;
}

// An orphan, which has no bus device, fails the request.
NTSTATUS VORNBUS_ChildDispatchInternal(PDEVICE_OBJECT child, PIRP irp) {
    BOOLEAN complete = TRUE;
    NTSTATUS status =
        VORNBUS_ChildForwardInternal(VORNUSB_ExtensionOf(child), irp, IoGetCurrentIrpStackLocation(irp), &complete);
    if (!complete) return status;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
