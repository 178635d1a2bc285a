// Removal of the serial function: the relation queries it passes on, the
// orderly removal, the surprise removal that tells waiting applications the
// line dropped, and the deferred deletion after the last close.
#include "serial/control/modem_status.h"
#include "serial/device/device_callbacks.h"
#include "serial/dispatch/serial_dispatch.h"
#include "serial/queue/serial_queues.h"
#include "serial/registration/com_port_registration.h"

namespace {

constexpr UCHAR kKeptAtSurpriseRemoval = 0x4F;  // CTS, DSR and DCD drop; changes and RI stay

}  // namespace

NTSTATUS VORNMODEM_QueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack,
                                        BOOLEAN *complete) {
    (void)stack;
    *complete = FALSE;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

void VORNMODEM_RemoveDevice(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (VORNMODEM_PrivateRequestsEnabled(state))
        VORNMODEM_CompleteRemovalWait(state, STATUS_SUCCESS);
    VORNMODEM_UnregisterComPort(device);
}

void VORNMODEM_SurpriseRemoval(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const UCHAR lines = state->ModemStatus;
    state->ModemControl &= ~(VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS);
    const BOOLEAN atFilterArmed = state->AtFilterArmed;
    state->Removed = TRUE;
    KeReleaseSpinLock(&state->StateLock, irql);

    // A waiting AT command ends instead of waiting for an answer that
    // cannot come.
    if (atFilterArmed) KeSetEvent(&state->AtAnswerEvent, EVENT_INCREMENT, FALSE);
    if (VORNMODEM_PrivateRequestsEnabled(state)) VORNMODEM_CompleteRemovalWait(state, STATUS_SUCCESS);
    VORNMODEM_UpdateModemStatus(device, NULL, (UCHAR)(lines & kKeptAtSurpriseRemoval));
    VORNMODEM_DisableComPortInterface(state);
    VORNMODEM_DeleteSymbolicLinks(device);
    VORNUSB_DisableDeviceInterfaces(device);
    KeSetEvent(&state->RemovalEvent, IO_NO_INCREMENT, FALSE);
    VORNMODEM_CancelAllIrps(state);
    VORNMODEM_StopDevice(device);
}

void VORNMODEM_DeferredDeleteWorker(PVOID context) {
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)context;
    VORNUSB_DeleteDevice(device);
    // The queuer referenced the device for this item.
    ObDereferenceObject(device);
}
