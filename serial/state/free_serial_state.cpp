// Release of the serial state at teardown. It also runs after a creation
// that failed part-way, so every step copes with what was never set up.
// Nothing is freed while the hardware side may still use it: the reader and
// the pipe resets are waited for, and no timer or DPC is left to run.
#include "serial/control/control_request.h"
#include "serial/control/modem_status.h"
#include "serial/device/device_callbacks.h"
#include "serial/registration/com_port_registration.h"

namespace {

void FreeBlock(PVOID block) {
    if (block != NULL) ExFreePool(block);
}

void WaitFor(KEVENT *event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, NULL); }

void QuietTimersAndDpcs(VORNMODEM_SERIAL_STATE *state) {
    // Completions of the requests waited for may have queued DPCs, so the
    // waits come first.
    WaitFor(&state->ReaderIdleEvent);
    WaitFor(&state->ResetRefsGoneEvent);
    VORNMODEM_DrainPortChecks(state);
    KeCancelTimer(&state->ReadTotalTimer);
    KeCancelTimer(&state->ReadIntervalTimer);
    KeCancelTimer(&state->WriteTotalTimer);
    KDPC *dpcs[] = {&state->WriteCompleteDpc, &state->ReadCompleteDpc,     &state->ReadTotalTimeoutDpc,
                    &state->ReadIntervalTimeoutDpc, &state->WriteTotalTimeoutDpc, &state->ErrorAbortDpc,
                    &state->WaitCompleteDpc};
    for (KDPC *dpc : dpcs) KeRemoveQueueDpc(dpc);
}

}  // namespace

void VORNMODEM_FreeSerialState(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return;
    VORNMODEM_DeleteSymbolicLinks(device);
    PVOID handle = state->CompanionHandle;
    state->CompanionHandle = NULL;
    if (handle != NULL) VORNCM_RemoveSerialDevice(handle);
    VORNUSB_DisableDeviceInterfaces(device);

    if (state->ObjectsInitialized) QuietTimersAndDpcs(state);
    VORNMODEM_FreeModemStatusPoll(state);
    // A DPC removed from the queue may already be running elsewhere.
    KeFlushQueuedDpcs();

    // A power-down while open keeps the padding buffer; removal may follow.
    FreeBlock(state->PaddingBuffer);
    FreeBlock(state->WriteUrb);
    FreeBlock(state->WriteResetIrp);
    FreeBlock(state->WriteResetUrb);
    FreeBlock(state->ReaderResetUrb);
    FreeBlock(state->DataInUrb);
    FreeBlock(state->DataInIrp);
    FreeBlock(state->ReaderResetIrp);
    if (state->RxRing != NULL) {
        FreeBlock(state->RxRing->Start);
        RtlZeroMemory(state->RxRing, sizeof(VORNMODEM_RX_RING));
        ExFreePool(state->RxRing);
    }
    FreeBlock(state->Settings);
    ExFreePool(state);
    extension->FunctionContext = NULL;
}
