// The port's private requests: its identity string, the wait for the
// device's removal with its completion and cancel, and the internal requests
// with which another driver marks the port busy or clears it. The removal
// wait is owned by whoever takes its cancel routine under the cancel spin
// lock; the stored IRP and its pending flag change under both locks.
#include "serial/dispatch/serial_dispatch.h"

namespace {

constexpr ULONG kRemovedValue = 1;

NTSTATUS PortIdentity(VORNMODEM_SERIAL_STATE *state, PIRP irp) {
    const ULONG outLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (outLength < state->PortIdentityLength) return STATUS_BUFFER_TOO_SMALL;
    irp->IoStatus.Information = VORNUSB_CopyBounded(irp->AssociatedIrp.SystemBuffer, outLength, 0,
                                                    state->PortIdentity, state->PortIdentityLength);
    return STATUS_SUCCESS;
}

// The cancel routine of the removal wait: it clears the stored request only
// when that is this request.
void CancelRemovalWait(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        if (state->RemovalWaitIrp == irp) {
            state->RemovalWaitIrp = NULL;
            state->RemovalWaitPending = FALSE;
        }
        KeReleaseSpinLock(&state->StateLock, irql);
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

NTSTATUS WaitForRemoval(VORNMODEM_SERIAL_STATE *state, PIRP irp, BOOLEAN *complete) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *complete = FALSE;
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&state->StateLock, &irql);
    // One wait at a time: a second one is refused and the first stays.
    const BOOLEAN busy = state->RemovalWaitPending || state->RemovalWaitIrp != NULL;
    KeReleaseSpinLock(&state->StateLock, irql);
    if (!busy) {
        IoSetCancelRoutine(irp, CancelRemovalWait);
        if (!irp->Cancel || IoSetCancelRoutine(irp, NULL) == NULL) {
            IoMarkIrpPending(irp);
            irp->IoStatus.Status = STATUS_PENDING;
            KeAcquireSpinLock(&state->StateLock, &irql);
            state->RemovalWaitIrp = irp;
            state->RemovalWaitPending = TRUE;
            KeReleaseSpinLock(&state->StateLock, irql);
            IoReleaseCancelSpinLock(cancelIrql);
            return STATUS_PENDING;
        }
    }
    IoReleaseCancelSpinLock(cancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
}

void SetPortBusy(VORNMODEM_SERIAL_STATE *state, BOOLEAN busy) {
    if (busy)
        InterlockedOr((LONG *)&state->EnableSelectiveSuspendHeuristics, (LONG)VORNMODEM_SS_PORT_BUSY);
    else
        InterlockedAnd((LONG *)&state->EnableSelectiveSuspendHeuristics, ~(LONG)VORNMODEM_SS_PORT_BUSY);
}

}  // namespace

NTSTATUS VORNMODEM_PrivateDeviceControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
        case VORNMODEM_IOCTL_PORT_IDENTITY: return PortIdentity(state, irp);
        case VORNMODEM_IOCTL_WAIT_FOR_REMOVAL: return WaitForRemoval(state, irp, complete);
        default: return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS VORNMODEM_CompleteRemovalWait(VORNMODEM_SERIAL_STATE *state, NTSTATUS status) {
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&state->StateLock, &irql);
    PIRP irp = state->RemovalWaitIrp;
    if (!state->RemovalWaitPending || irp == NULL) {
        state->RemovalWaitPending = FALSE;
        KeReleaseSpinLock(&state->StateLock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_SUCCESS;
    }
    if (IoSetCancelRoutine(irp, NULL) == NULL && irp->Cancel) {
        // Its cancel routine owns it now.
        KeReleaseSpinLock(&state->StateLock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_PENDING;
    }
    state->RemovalWaitIrp = NULL;
    state->RemovalWaitPending = FALSE;
    KeReleaseSpinLock(&state->StateLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);

    const NTSTATUS result = irp->Cancel ? STATUS_CANCELLED : status;
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    if (result == STATUS_SUCCESS) {
        *(ULONG *)irp->AssociatedIrp.SystemBuffer = kRemovedValue;
        irp->IoStatus.Information = sizeof(ULONG);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result;
}

NTSTATUS VORNMODEM_DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        if (code == VORNMODEM_IOCTL_INTERNAL_MARK_BUSY || code == VORNMODEM_IOCTL_INTERNAL_CLEAR_BUSY) {
            if (state != NULL && code == VORNMODEM_IOCTL_INTERNAL_CLEAR_BUSY) SetPortBusy(state, FALSE);
            if (state != NULL && code == VORNMODEM_IOCTL_INTERNAL_MARK_BUSY &&
                (state->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_TSP_MARKS_BUSY))
                SetPortBusy(state, TRUE);
        } else {
            irp->IoStatus.Information = 0;
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(extension->LowerDeviceObject, irp);
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
