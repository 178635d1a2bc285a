// The synchronous form of the request core: a wait block the completion
// callback fills and signals, and the wait on it.
#include "framework/usb/usb_request.h"

#include "framework/services/pool_tags.h"

void VORNUSB_InitializeWaitBlock(VORNUSB_WAIT_BLOCK *waitBlock, PDEVICE_OBJECT device) {
    waitBlock->Status = STATUS_PENDING;
    waitBlock->Information = 0;
    KeInitializeEvent(&waitBlock->Event, NotificationEvent, FALSE);
    waitBlock->DeviceObject = device;
}

void VORNUSB_SyncRequestComplete(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK status,
                                 BOOLEAN fromIrpCompletion) {
    VORNUSB_WAIT_BLOCK *waitBlock = (VORNUSB_WAIT_BLOCK *)context;
    if (waitBlock == NULL) return;
    waitBlock->Status = status->Status;
    waitBlock->Information = status->Information;
    KeSetEvent(&waitBlock->Event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS VORNUSB_WaitForRequest(VORNUSB_WAIT_BLOCK *waitBlock) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    for (;;) {
        NTSTATUS status = KeWaitForSingleObject(&waitBlock->Event, Executive, KernelMode, FALSE, NULL);
        if (!NT_SUCCESS(status)) return status;
        if (waitBlock->Status != STATUS_PENDING) return waitBlock->Status;
        KeResetEvent(&waitBlock->Event);
    }
}

NTSTATUS VORNUSB_CallUSBD(PDEVICE_OBJECT device, PURB urb) {
    if (VORNUSB_ExtensionOf(device) == NULL || urb == NULL) return STATUS_INVALID_PARAMETER;
    // Nothing may be sent that would complete into a wait block we cannot
    // wait for.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
    VORNUSB_WAIT_BLOCK *waitBlock =
        (VORNUSB_WAIT_BLOCK *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNUSB_WAIT_BLOCK), VORNUSB_TAG_GENERAL);
    if (waitBlock == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    VORNUSB_InitializeWaitBlock(waitBlock, device);
    VORNUSB_SubmitUrbAsync(device, urb, VORNUSB_SyncRequestComplete, waitBlock,
                           VORNUSB_ExtensionOf(device)->UrbTimeout);
    NTSTATUS status = VORNUSB_WaitForRequest(waitBlock);
    ExFreePool(waitBlock);
    return status;
}
