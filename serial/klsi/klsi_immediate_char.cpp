// The immediate character of a KLSI port: one packet of count 1 sent ahead
// of the write queue on the application's own IRP; one at a time.
#include "serial/klsi/klsi_protocol.h"

#include "serial/acm/acm_requests.h"

NTSTATUS VORNMODEM_KlsiIoctlImmediateChar(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(UCHAR)) return STATUS_BUFFER_TOO_SMALL;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state->OutPipe == NULL) return STATUS_INVALID_DEVICE_STATE;
    // Check and claim in one step: two requests racing here must not both
    // find the slot free.
    if (InterlockedCompareExchangePointer((PVOID volatile *)&state->ImmediateCharIrp, irp, NULL) != NULL)
        return STATUS_INVALID_PARAMETER;
    PURB urb = VORNMODEM_AllocateUrb();
    PUCHAR packet = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, VORNMODEM_KLSI_PACKET_SIZE, VORNUSB_TAG_GENERAL);
    if (urb == NULL || packet == NULL) {
        if (urb != NULL) ExFreePool(urb);
        if (packet != NULL) ExFreePool(packet);
        InterlockedExchangePointer((PVOID volatile *)&state->ImmediateCharIrp, NULL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(packet, VORNMODEM_KLSI_PACKET_SIZE);
    packet[0] = 1;
    packet[2] = *(const UCHAR *)VORNMODEM_RequestBuffer(irp);
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           state->OutPipe->PipeHandle, packet, NULL, VORNMODEM_KLSI_PACKET_SIZE, 0,
                                           NULL);
    state->ImmediateCharUrb = urb;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, VORNMODEM_ImmediateCharComplete, state, TRUE, TRUE, TRUE);
    InterlockedIncrement((volatile LONG *)&state->PerfStats.TransmittedCount);
    *complete = FALSE;
    // The completion routine carries a pending return up.
    return IoCallDriver(state->Extension->LowerDeviceObject, irp);
}
