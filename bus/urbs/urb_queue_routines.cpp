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
