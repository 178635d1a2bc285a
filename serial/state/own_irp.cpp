// The serial state's own IRPs and request blocks: allocating them, and
// setting one up to carry a request block to the lower device (the serial
// layer's own stack location first, then the lower driver's with the
// request and the completion routine); and the pipe requests (the resets
// of the reader and the writer, the AT channel's abort) sent that way.
#include "serial/state/serial_state.h"

namespace {

constexpr ULONG kIrpTag = 0x20707249u;  // "Irp "

}  // namespace

PIRP VORNMODEM_AllocateOwnIrp(PDEVICE_OBJECT lower) {
    const CCHAR stackSize = (CCHAR)(lower->StackSize + 1);
    const USHORT irpSize = IoSizeOfIrp(stackSize);
    PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, irpSize, kIrpTag);
    if (irp == NULL) return NULL;
    RtlZeroMemory(irp, irpSize);
    IoInitializeIrp(irp, irpSize, stackSize);
    return irp;
}

PURB VORNMODEM_AllocateUrb() {
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), VORNUSB_TAG_GENERAL);
    if (urb != NULL) RtlZeroMemory(urb, sizeof(URB));
    return urb;
}

void VORNMODEM_PrepareOwnIrp(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion,
                             PVOID context) {
    const CCHAR stackSize = (CCHAR)(state->Extension->LowerDeviceObject->StackSize + 1);
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = state->DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
}

void VORNMODEM_PreparePipeRequest(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, USHORT function,
                                  USBD_PIPE_HANDLE pipe, PIO_COMPLETION_ROUTINE completion, PVOID context) {
    struct _URB_PIPE_REQUEST *request = &urb->UrbPipeRequest;
    RtlZeroMemory(request, sizeof *request);
    // The oldest family's stack knows the shorter form of the record.
    request->Hdr.Length = VORNMODEM_SystemVersionOf(state->Extension) == 1 ? 32 : sizeof *request;
    request->Hdr.Function = function;
    request->PipeHandle = pipe;
    VORNMODEM_PrepareOwnIrp(state, irp, urb, completion, context);
}

void VORNMODEM_PreparePipeReset(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, USBD_PIPE_HANDLE pipe,
                                PIO_COMPLETION_ROUTINE completion, PVOID context) {
    VORNMODEM_PreparePipeRequest(state, irp, urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe, completion,
                                 context);
}
