// Setting up the bus device's queue of children's USB requests.
#include "bus/urbs/urb_queue.h"

void VORNBUS_InitializeUrbQueue(VORNBUS_URB_QUEUE *queue, PDEVICE_OBJECT target) {
    RtlZeroMemory(queue, sizeof *queue);
    queue->Target = target;
    KeInitializeSpinLock(&queue->Lock);
    InitializeListHead(&queue->Waiting);
    KeInitializeEvent(&queue->Drained, NotificationEvent, FALSE);
    queue->StartRoutine = VORNBUS_SendChildUrb;
    queue->CurrentChanged = VORNBUS_SetUrbCallback;
}
