// The modem-status poll's objects: its own IRP with its result buffer, the
// re-poll timer and DPC and the done event; how a running poll is stopped;
// and their release with the serial state.
#include "serial/control/modem_status.h"

#include "serial/state/serial_layer_routines.h"

namespace {

constexpr ULONG kIrpTag = 0x20707249u;  // "Irp "

}  // namespace

NTSTATUS VORNMODEM_InitModemStatusPoll(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const CCHAR stackSize = (CCHAR)(extension->LowerDeviceObject->StackSize + 1);
    const USHORT irpSize = IoSizeOfIrp(stackSize);
    PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, irpSize, kIrpTag);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(irp, irpSize);
    IoInitializeIrp(irp, irpSize, stackSize);
    state->PollIrp = irp;
    state->PollBuffer = (PULONG)ExAllocatePoolWithTag(NonPagedPool, sizeof(ULONG), VORNUSB_TAG_GENERAL);
    if (state->PollBuffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *state->PollBuffer = 0;
    KeInitializeTimer(&state->PollTimer);
    KeInitializeDpc(&state->PollDpc, VORNMODEM_ModemStatusPollDpc, state);
    // No poll runs yet, so nothing is to be waited for.
    KeInitializeEvent(&state->PollDoneEvent, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_StopModemStatusPoll(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL || state->PollIrp == NULL) return STATUS_SUCCESS;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (state->PollEnabled == 1) state->PollEnabled = state->PollActive;
    const BOOLEAN running = state->PollEnabled == 1;
    BOOLEAN inUse = FALSE;
    if (running) {
        state->PollStop = 1;
        inUse = state->PollInUse;
    }
    IoReleaseCancelSpinLock(irql);
    if (!running) return STATUS_SUCCESS;
    if (inUse) IoCancelIrp(state->PollIrp);
    // A poll waiting on its timer ends at the next DPC.
    KeWaitForSingleObject(&state->PollDoneEvent, Executive, KernelMode, FALSE, NULL);
    IoAcquireCancelSpinLock(&irql);
    state->PollStop = 0;
    state->PollEnabled = 0;
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
}

void VORNMODEM_FreeModemStatusPoll(VORNMODEM_SERIAL_STATE *state) {
    if (state->PollIrp != NULL) {
        KeCancelTimer(&state->PollTimer);
        KeRemoveQueueDpc(&state->PollDpc);
    }
    if (state->PollBuffer != NULL) ExFreePool(state->PollBuffer);
    state->PollBuffer = NULL;
    if (state->PollIrp != NULL) ExFreePool(state->PollIrp);
    state->PollIrp = NULL;
}
