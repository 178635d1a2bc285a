// The error-abort gate: after a line error with SERIAL_ERROR_ABORT in force,
// the port refuses everything until the application reads the comm status.
#include "serial/dispatch/serial_dispatch.h"

NTSTATUS VORNMODEM_CheckErrorAbort(VORNMODEM_CHECKED_HANDLER *handler, PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state != NULL && (state->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) && state->ErrorWord != 0) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const BOOLEAN statusQuery = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                                    stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS;
        if (!statusQuery) {
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_CANCELLED;
        }
    }
    return handler != NULL ? handler(device, irp) : STATUS_SUCCESS;
}
