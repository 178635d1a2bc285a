// Reads, writes and flushes into their queues, the file-information
// requests, and the PnP requests of the oldest system family; each passes
// the error-abort gate first.
#include "serial/dispatch/serial_dispatch.h"
#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

namespace {

NTSTATUS CompleteAtOnce(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A transfer of no bytes has nothing to wait for.
NTSTATUS Transfer(PDEVICE_OBJECT device, PIRP irp, ULONG length, PLIST_ENTRY queue, PIRP *current,
                  VORNMODEM_START_ROUTINE *start) {
    NTSTATUS status = VORNMODEM_CheckErrorAbort(NULL, device, irp);
    if (status == STATUS_CANCELLED) return status;
    irp->IoStatus.Information = 0;
    if (length == 0) return CompleteAtOnce(irp, STATUS_SUCCESS);
    return VORNMODEM_StartOrQueue(VORNMODEM_StateOf(device), irp, queue, current, start);
}

}  // namespace

NTSTATUS VORNMODEM_DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return CompleteAtOnce(irp, STATUS_NO_SUCH_DEVICE);
    return Transfer(device, irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length, &state->ReadQueue,
                    &state->CurrentReadIrp, VORNMODEM_StartRead);
}

NTSTATUS VORNMODEM_DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return CompleteAtOnce(irp, STATUS_NO_SUCH_DEVICE);
    return Transfer(device, irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length, &state->WriteQueue,
                    &state->CurrentWriteIrp, VORNMODEM_StartWrite);
}

NTSTATUS VORNMODEM_DispatchFlushBuffers(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    irp->IoStatus.Information = 0;
    if (state == NULL) return CompleteAtOnce(irp, STATUS_NO_SUCH_DEVICE);
    NTSTATUS status = VORNMODEM_CheckErrorAbort(NULL, device, irp);
    if (status == STATUS_CANCELLED) return status;
    // Behind every write queued before it.
    return VORNMODEM_StartOrQueue(state, irp, &state->WriteQueue, &state->CurrentWriteIrp, VORNMODEM_StartFlush);
}

NTSTATUS VORNMODEM_DispatchQueryInformation(PDEVICE_OBJECT device, PIRP irp) {
    return VORNMODEM_CheckErrorAbort(VORNUSB_QueryFileInformation, device, irp);
}

NTSTATUS VORNMODEM_DispatchSetInformation(PDEVICE_OBJECT device, PIRP irp) {
    return VORNMODEM_CheckErrorAbort(VORNUSB_SetFileInformation, device, irp);
}

NTSTATUS VORNMODEM_DispatchPnp95(PDEVICE_OBJECT device, PIRP irp) { return VORNUSB_DispatchPnp95(device, irp); }
