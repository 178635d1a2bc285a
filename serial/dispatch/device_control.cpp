// Serial I/O controls: a buffered serial request goes to the bound
// protocol's handler for its function code; everything else takes the
// extension path (the private requests, or the protocol extension's table).
#include "serial/dispatch/serial_dispatch.h"

namespace {

// Device type FILE_DEVICE_SERIAL_PORT, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr ULONG kTableMask = 0xFFFFC003u;
constexpr ULONG kTableCodes = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);

ULONG FunctionCode(ULONG code) { return (code >> 2) & 0xFFFu; }

NTSTATUS CallHandler(VORNMODEM_IOCTL_HANDLER *handler, PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return handler != NULL ? handler(device, irp, complete) : STATUS_NOT_SUPPORTED;
}

NTSTATUS ExtensionPath(PDEVICE_OBJECT device, VORNMODEM_SERIAL_STATE *state, PIRP irp, ULONG code,
                       BOOLEAN *complete) {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (VORNMODEM_PrivateRequestsEnabled(state)) {
        status = VORNMODEM_PrivateDeviceControl(device, irp, complete);
    } else {
        const VORNMODEM_PROTOCOL_EXTENSION *more = VORNMODEM_GetProtocolExtension(state);
        const ULONG function = FunctionCode(code);
        if (more != NULL && more->IoctlHandlers != NULL && function >= more->FirstFunctionCode &&
            function - more->FirstFunctionCode < more->HandlerCount)
            status = CallHandler(more->IoctlHandlers[function - more->FirstFunctionCode], device, irp, complete);
    }
    if (status == STATUS_NOT_SUPPORTED) {
        status = STATUS_INVALID_DEVICE_REQUEST;
        *complete = TRUE;
    }
    return status;
}

}  // namespace

BOOLEAN VORNMODEM_PrivateRequestsEnabled(const VORNMODEM_SERIAL_STATE *state) {
    return state != NULL && state->Settings != NULL &&
           VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_ENABLE_CR1146) != 0;
}

NTSTATUS VORNMODEM_DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status = VORNMODEM_CheckErrorAbort(NULL, device, irp);
    if (status == STATUS_CANCELLED) return status;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    irp->IoStatus.Information = 0;
    if (state == NULL) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    BOOLEAN complete = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const BOOLEAN removed = state->Removed;
    KeReleaseSpinLock(&state->StateLock, irql);

    const VORNMODEM_PROTOCOL_DESCRIPTOR *protocol = state->Protocol;
    ULONG count = protocol != NULL ? protocol->IoctlCount : 0;
    if (count > VORNMODEM_IOCTL_COUNT) count = VORNMODEM_IOCTL_COUNT;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // Function code 0 wraps to a large index and so leaves the table too.
    const ULONG index = (code & kTableMask) == kTableCodes ? FunctionCode(code) - 1u : count;

    if (!removed && index < count) {
        status = CallHandler((*protocol->IoctlTable)[index], device, irp, &complete);
    } else if (removed && index < VORNMODEM_IOCTL_COUNT) {
        if (state->EnableSurpriseRemovalHeuristics & VORNMODEM_SR_FAIL_AFTER_REMOVAL)
            status = STATUS_DELETE_PENDING;
        else
            status = CallHandler((*state->DefaultIoctlTable)[index], device, irp, &complete);
    } else {
        status = ExtensionPath(device, state, irp, code, &complete);
    }
    if (complete && status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return status;
}
