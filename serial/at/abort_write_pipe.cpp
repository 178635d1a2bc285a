// The abort of the bulk-OUT pipe that ends an AT command's transmission
// that does not finish: the serial state's own request on its own IRP,
// waited for at PASSIVE_LEVEL.
#include "serial/at/at_channel.h"

namespace {

// The driver's own IRP: it never completes past this routine.
NTSTATUS AbortComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)context;
    state->AtAbortStatus = irp->IoStatus.Status;
    PURB urb = state->AtAbortUrb;
    state->AtAbortIrp = NULL;
    state->AtAbortUrb = NULL;
    ExFreePool(urb);
    ExFreePool(irp);
    KeSetEvent(&state->AtAbortEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS VORNMODEM_AbortWritePipe(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNMODEM_SERIAL_STATE *state =
        extension != NULL ? (VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
    const USBD_PIPE_INFORMATION *pipe = state != NULL ? state->OutPipe : NULL;
    if (pipe == NULL) return STATUS_INVALID_PARAMETER;
    PIRP irp = VORNMODEM_AllocateOwnIrp(extension->LowerDeviceObject);
    PURB urb = VORNMODEM_AllocateUrb();
    if (irp == NULL || urb == NULL) {
        if (irp != NULL) ExFreePool(irp);
        if (urb != NULL) ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    state->AtAbortIrp = irp;
    state->AtAbortUrb = urb;
    KeClearEvent(&state->AtAbortEvent);
    VORNMODEM_PreparePipeRequest(state, irp, urb, URB_FUNCTION_ABORT_PIPE, pipe->PipeHandle, AbortComplete, state);
    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        KeWaitForSingleObject(&state->AtAbortEvent, Executive, KernelMode, FALSE, NULL);
        status = state->AtAbortStatus;
    }
    return status;
}
