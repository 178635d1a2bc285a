// Opening and closing the port: the exclusive open with its refusals, the
// session reset and the first-open sequence; the close with the last-close
// sequence; cleanup; and the deferred deletion the last handle finishes.
// CREATE and CLOSE run under the device mutex.
#include "serial/dispatch/port_sequences.h"
#include "serial/dispatch/serial_dispatch.h"
#include "serial/device/device_callbacks.h"
#include "serial/mcpc/mcpc_link.h"
#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

namespace {

// Two creates at once: the wrapper's count and this one.
constexpr LONG kMaxCreatesInProgress = 2;

const WCHAR kTspName[] = KM_WTEXT("\\Tsp");

void WaitFor(KMUTEX *mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL); }

void Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

BOOLEAN IsTspName(PFILE_OBJECT file) {
    const USHORT length = (USHORT)(sizeof(kTspName) - sizeof(WCHAR));
    return file->FileName.Length == length && RtlCompareMemory(file->FileName.Buffer, kTspName, length) == length;
}

// A new session starts with nothing received, nothing to send and no events.
void ResetSession(VORNMODEM_SERIAL_STATE *state) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (state->RxRing != NULL) state->RxRing->ReadPointer = state->RxRing->WritePointer;
    state->TxCharsQueued = 0;
    state->IdleReceivedCount = 0;
    state->IdleTransmittedCount = 0;
    state->ReadCharsSinceIntervalCheck = 0;
    state->WaitReportLocation = NULL;
    state->HistoryMask = 0;
    state->WaitMask = 0;
    VORNMODEM_SetRingLimits(state);
    RtlZeroMemory(&state->PerfStats, sizeof state->PerfStats);
    state->EscapeChar = 0;
    KeReleaseSpinLock(&state->StateLock, irql);
}

// The protocol open count: the first open runs the first-open sequence.
NTSTATUS OpenProtocol(PDEVICE_OBJECT device, VORNMODEM_SERIAL_STATE *state) {
    if (!NT_SUCCESS(KeWaitForSingleObject(&state->OpenCloseMutex, Executive, KernelMode, FALSE, NULL)))
        return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = STATUS_SUCCESS;
    if (state->ProtocolOpenCount < 0) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (state->ProtocolOpenCount == 0) {
        if (NT_SUCCESS(VORNMODEM_OpenPortSequence(device))) {
            state->ProtocolOpenCount = 1;
            // The link set-up that start left to the first open.
            VORNCDC_FUNCTION *mcpc = VORNCDC_McpcFunctionOf(device);
            if (state->DelaySetLinkUntilOpen != 0 && mcpc != NULL && !mcpc->LinkActive) VORNCDC_SetMcpcLink(mcpc);
        } else {
            status = STATUS_NO_SUCH_DEVICE;
        }
    } else {
        ++state->ProtocolOpenCount;
    }
    KeReleaseMutex(&state->OpenCloseMutex, FALSE);
    return status;
}

void CloseProtocol(PDEVICE_OBJECT device, VORNMODEM_SERIAL_STATE *state) {
    WaitFor(&state->OpenCloseMutex);
    if (state->ProtocolOpenCount > 1) {
        --state->ProtocolOpenCount;
    } else if (state->ProtocolOpenCount == 1) {
        VORNMODEM_ClosePortSequence(device);
        state->ProtocolOpenCount = 0;
    }
    KeReleaseMutex(&state->OpenCloseMutex, FALSE);
}

void DropHandle(VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state) {
    InterlockedDecrement(&extension->OpenHandleCount);
    --state->SerialOpenCount;
}

void ClearPortBusy(VORNMODEM_SERIAL_STATE *state) {
    InterlockedAnd((LONG *)&state->EnableSelectiveSuspendHeuristics, ~(LONG)VORNMODEM_SS_PORT_BUSY);
}

NTSTATUS OpenPort(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, VORNMODEM_SERIAL_STATE *state,
                  PIRP irp, BOOLEAN *teardownCountDropped) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_CREATE) return STATUS_INVALID_PARAMETER;
    if (extension->NotStarted) return STATUS_CANCELLED;
    if (extension->Gone) return STATUS_DEVICE_BUSY;
    if (state == NULL) return STATUS_NO_SUCH_DEVICE;
    if (state->SerialOpenCount != 0) return STATUS_ACCESS_DENIED;

    ClearPortBusy(state);
    PFILE_OBJECT file = stack->FileObject;
    if (file != NULL && file->FileName.Length != 0 &&
        (state->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_TSP_MARKS_BUSY) && IsTspName(file))
        InterlockedOr((LONG *)&state->EnableSelectiveSuspendHeuristics, (LONG)VORNMODEM_SS_PORT_BUSY);
    if (stack->Parameters.Create.Options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;

    ResetSession(state);
    NTSTATUS status = OpenProtocol(device, state);
    if (!NT_SUCCESS(status)) return status;
    InterlockedIncrement(&extension->OpenHandleCount);
    ++state->SerialOpenCount;
    InterlockedDecrement(&extension->CreateTeardownCount);
    *teardownCountDropped = TRUE;
    const VORNMODEM_PROTOCOL_EXTENSION *more = VORNMODEM_GetProtocolExtension(state);
    if (more != NULL && more->OpenHook != NULL) {
        status = more->OpenHook(device, irp);
        // A refused open leaves no handle behind, or the port could never
        // be opened or deleted again.
        if (!NT_SUCCESS(status)) {
            DropHandle(extension, state);
            CloseProtocol(device, state);
            ClearPortBusy(state);
        }
    }
    return status;
}

// The end of CREATE and CLOSE: the request completed, then a deletion
// deferred while a handle was open finished once none is left.
NTSTATUS FinishUnderMutex(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, NTSTATUS status) {
    Complete(irp, status);
    VORNMODEM_FinishDeferredDelete(device);
    KeReleaseMutex(&extension->DeviceMutex, FALSE);
    return status;
}

}  // namespace

void VORNMODEM_FinishDeferredDelete(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension->OpenHandleCount != 0 || !extension->DeletePending) return;
    extension->DeletePending = FALSE;
    ObReferenceObject(device);
    ExInitializeWorkItem(&extension->DeferredDeleteWorkItem, VORNMODEM_DeferredDeleteWorker, device);
    ExQueueWorkItem(&extension->DeferredDeleteWorkItem, DelayedWorkQueue);
}

NTSTATUS VORNMODEM_DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    if (InterlockedIncrement(&extension->CreateTeardownCount) > kMaxCreatesInProgress) {
        Complete(irp, STATUS_ACCESS_DENIED);
        InterlockedDecrement(&extension->CreateTeardownCount);
        VORNMODEM_FinishDeferredDelete(device);
        return STATUS_ACCESS_DENIED;
    }
    WaitFor(&extension->DeviceMutex);
    BOOLEAN teardownCountDropped = FALSE;
    const NTSTATUS status = OpenPort(device, extension, VORNMODEM_StateOf(device), irp, &teardownCountDropped);
    if (!teardownCountDropped) InterlockedDecrement(&extension->CreateTeardownCount);
    irp->IoStatus.Information = 0;
    return FinishUnderMutex(device, extension, irp, status);
}

NTSTATUS VORNMODEM_DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    WaitFor(&extension->DeviceMutex);
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (state == NULL) {
        InterlockedDecrement(&extension->OpenHandleCount);
    } else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_CLOSE) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        VORNMODEM_CancelAllIrps(state);
        CloseProtocol(device, state);
        ClearPortBusy(state);
        DropHandle(extension, state);
    }
    return FinishUnderMutex(device, extension, irp, status);
}

NTSTATUS VORNMODEM_DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (state != NULL) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_CLEANUP) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            VORNMODEM_CancelAllIrps(state);
            if (VORNMODEM_PrivateRequestsEnabled(state)) VORNMODEM_CompleteRemovalWait(state, STATUS_CANCELLED);
        }
    }
    Complete(irp, status);
    return status;
}
