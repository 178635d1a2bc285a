// Device and system power of the serial function: the sleep veto, and the
// port taken down at every power-down from D0 and brought back at every
// return to D0, with the open sequences run again while a handle is open.
#include "serial/device/device_callbacks.h"
#include "serial/dispatch/port_sequences.h"
#include "serial/mcpc/mcpc_link.h"
#include "serial/queue/serial_queues.h"

namespace {

void WaitForOpenClose(VORNMODEM_SERIAL_STATE *state) {
    KeWaitForSingleObject(&state->OpenCloseMutex, Executive, KernelMode, FALSE, NULL);
}

void PowerUp(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state) {
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = VORNMODEM_BindProtocol(state);
    if (protocol != NULL) {
        NTSTATUS status = protocol->PortInit != NULL ? protocol->PortInit(device) : STATUS_SUCCESS;
        // The device forgot the link while it was down.
        VORNCDC_FUNCTION *mcpc = VORNCDC_McpcFunctionOf(device);
        VORNCDC_SetMcpcLink(mcpc);
        if (NT_SUCCESS(status) && protocol->FindPipes != NULL) status = protocol->FindPipes(device);
        if (NT_SUCCESS(status)) {
            WaitForOpenClose(state);
            if (extension->OpenHandleCount != 0) {
                status = VORNMODEM_OpenPortSequence(device);
                if (NT_SUCCESS(status) && mcpc != NULL && mcpc->LinkActive)
                    VORNCDC_SetMcpcMode(mcpc, mcpc->OperationalMode);
            }
            KeReleaseMutex(&state->OpenCloseMutex, FALSE);
        }
    }
    InterlockedAnd((LONG *)&state->EnableSelectiveSuspendHeuristics, ~(LONG)VORNMODEM_SS_DOWN_WHILE_OPEN);
    // A connection that cannot be re-established is dropped; the port keeps
    // working unregistered until its next start. The library's record of it
    // goes too, or it would outlive the device it names.
    PVOID handle = state->CompanionHandle;
    if (state->DisableCommPortRegistration == 0 && handle != NULL &&
        !NT_SUCCESS(VORNCM_ReestablishSerialConnection(handle))) {
        state->CompanionHandle = NULL;
        VORNCM_RemoveSerialDevice(handle);
    }
}

void PowerDown(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state,
               DEVICE_POWER_STATE target) {
    // Selective suspend's sleep state: the port was found idle, so what it
    // still holds goes. A system sleep of a device that can wake the system
    // asks for the same D-state but is no such case: the requests wait for
    // the wake, as they do when the sleep takes the device to D3.
    if (target == extension->SleepDevicePowerState && extension->SystemPowerState == PowerSystemWorking) {
        InterlockedOr((LONG *)&state->EnableSelectiveSuspendHeuristics, (LONG)VORNMODEM_SS_DOWN_WHILE_OPEN);
        VORNMODEM_CancelAllIrps(state);
    }
    WaitForOpenClose(state);
    if (extension->OpenHandleCount != 0) {
        if (state->EnableCloseProcessingHeuristics & VORNMODEM_CP_DOWN_COUNTS_OPEN)
            InterlockedOr((LONG *)&state->EnableSelectiveSuspendHeuristics, (LONG)VORNMODEM_SS_DOWN_WHILE_OPEN);
        // The mode goes back and the link is let go before the device sleeps.
        VORNCDC_FUNCTION *mcpc = VORNCDC_McpcFunctionOf(device);
        if (mcpc != NULL && mcpc->LinkActive && mcpc->LinkGranted && mcpc->GrantedLink != 0)
            VORNCDC_SetMcpcMode(mcpc, 0);
        VORNMODEM_ClosePortSequence(device);
        if (mcpc != NULL) VORNCDC_ReleaseMcpcLink(mcpc);
    }
    KeReleaseMutex(&state->OpenCloseMutex, FALSE);
    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    if (protocol != NULL && protocol->PortStop != NULL) protocol->PortStop(device);
}

}  // namespace

NTSTATUS VORNMODEM_QueryDevicePowerState(PDEVICE_OBJECT device, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE state) {
    (void)system;
    if (state == PowerDeviceD0) return STATUS_SUCCESS;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *serial = VORNMODEM_StateOf(device);
    if (serial == NULL) return STATUS_SUCCESS;
    const ULONG word = serial->EnableSuspendHibernateHeuristics;
    if (word & VORNMODEM_SH_LOW_POWER_REFUSED) return STATUS_DEVICE_BUSY;
    if (extension->OpenHandleCount == 0) return STATUS_SUCCESS;
    return (word & VORNMODEM_SH_LOW_POWER_WHILE_OPEN) ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

void VORNMODEM_SetDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *serial = VORNMODEM_StateOf(device);
    if (serial == NULL) return;
    const VORNMODEM_PROTOCOL_EXTENSION *more = VORNMODEM_GetProtocolExtension(serial);
    if (more != NULL && more->DevicePowerHook != NULL) more->DevicePowerHook(device, state);
    if (state == PowerDeviceD0) {
        if (extension->DevicePowerState != PowerDeviceD0 || extension->PowerUpDeferred)
            PowerUp(device, extension, serial);
    } else if (extension->DevicePowerState == PowerDeviceD0) {
        PowerDown(device, extension, serial, state);
    }
}

void VORNMODEM_NotifySystemPower(PDEVICE_OBJECT device, PIRP irp) {
    const VORNMODEM_PROTOCOL_EXTENSION *more = VORNMODEM_GetProtocolExtension(VORNMODEM_StateOf(device));
    if (more != NULL && more->SystemPowerHook != NULL) more->SystemPowerHook(device, irp);
}
