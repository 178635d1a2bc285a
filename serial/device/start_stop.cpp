// Start and stop of the serial function: the protocol is bound and
// initialised, finds its pipes and is registered with the companion
// library; stop undoes it in reverse. The readers start with the first open.
#include "serial/control/modem_status.h"
#include "serial/device/device_callbacks.h"
#include "serial/mcpc/mcpc_link.h"
#include "serial/state/serial_layer_routines.h"
#include "serial/write/write_path.h"

namespace {

NTSTATUS FindPipes(const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol, PDEVICE_OBJECT device) {
    return protocol->FindPipes != NULL ? protocol->FindPipes(device) : STATUS_SUCCESS;
}

// The OUT-pipe reset some devices need before their first write.
NTSTATUS InitialTxPipeReset(VORNMODEM_SERIAL_STATE *state) {
    if (state->NeedInitialTxPipeReset == 0 || state->OutPipe == NULL) return STATUS_SUCCESS;
    state->StartTimeReset = TRUE;
    BOOLEAN completionRuns;
    NTSTATUS status = VORNMODEM_RequestWritePipeReset(state->Extension, &completionRuns);
    // A reset refused at once never clears the mark, and the next reset would
    // take itself for this one.
    if (!completionRuns) state->StartTimeReset = FALSE;
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

}  // namespace

const VORNMODEM_PROTOCOL_DESCRIPTOR *VORNMODEM_BindProtocol(VORNMODEM_SERIAL_STATE *state) {
    const VORNUSB_INTERFACE_MATCH_ENTRY *entry = state->Extension->BoundMatchEntry;
    state->Protocol = entry != NULL ? (const VORNMODEM_PROTOCOL_DESCRIPTOR *)entry->FunctionData : NULL;
    return state->Protocol;
}

NTSTATUS VORNMODEM_StartDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (extension == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
    if (extension->BoundInterfaceClass != NULL && extension->BoundInterfaceClass->GetInterfacePipes != NULL) {
        VORNUSB_INTERFACE_PIPES pipes;
        RtlZeroMemory(&pipes, sizeof pipes);
        extension->BoundInterfaceClass->GetInterfacePipes(device, &pipes);
    }
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = VORNMODEM_BindProtocol(state);
    if (protocol == NULL) return STATUS_INVALID_PARAMETER;

    NTSTATUS status = protocol->PortInit != NULL ? protocol->PortInit(device) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    status = FindPipes(protocol, device);
    // The ring must outgrow two IN packets before the reader ever runs.
    if (NT_SUCCESS(status) && state->InPipe != NULL)
        status = VORNMODEM_FitRingToPackets(state, state->InPipe->MaximumPacketSize);
    if (NT_SUCCESS(status)) status = InitialTxPipeReset(state);
    if (NT_SUCCESS(status)) {
        if (state->DisableCommPortRegistration == 0)
            state->CompanionHandle = VORNCM_AddSerialDevice(device, extension->PhysicalDeviceObject);
        // Deferred to the first open when the device wants it so.
        if (state->DelaySetLinkUntilOpen == 0) VORNCDC_SetMcpcLink(VORNCDC_McpcFunctionOf(device));
        const VORNMODEM_PROTOCOL_EXTENSION *more = VORNMODEM_GetProtocolExtension(state);
        if (more != NULL && more->StartHook != NULL) status = more->StartHook(device);
    }
    if (!NT_SUCCESS(status) && protocol->PortStop != NULL) protocol->PortStop(device);
    return status;
}

NTSTATUS VORNMODEM_StopDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (extension == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    const VORNMODEM_PROTOCOL_EXTENSION *more = VORNMODEM_GetProtocolExtension(state);
    if (more != NULL && more->StopHook != NULL) status = more->StopHook(device);
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    if (protocol != NULL && protocol->KillRxIrp != NULL) protocol->KillRxIrp(device);
    if (VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(extension)) && NT_SUCCESS(status))
        status = VORNMODEM_StopModemStatusPoll(device);
    PVOID handle = state->CompanionHandle;
    if (handle != NULL) {
        state->CompanionHandle = NULL;
        VORNCM_RemoveSerialDevice(handle);
    }
    if (protocol != NULL && protocol->PortStop != NULL) protocol->PortStop(device);
    return status;
}
