// One MCPC link request: the record with its four references, its
// submission with the timed stall-recovering form, and the outcome computed
// when the last reference goes. The waiter is armed before anything is
// sent, so that an answer arriving ahead of the request's own completion
// is not lost.
#include "serial/mcpc/mcpc_link.h"

#include "serial/control/control_request.h"

namespace {

VORNCDC_MCPC_REQUEST *RequestOf(VORNCDC_WAIT_OWNER *owner) {
    return CONTAINING_RECORD(owner, VORNCDC_MCPC_REQUEST, Owner);
}

// The waiter's timer drops its reference through here.
void ReleaseOwner(VORNCDC_WAIT_OWNER *owner, BOOLEAN fromCompletion) {
    VORNCDC_ReleaseMcpcRequest(RequestOf(owner), fromCompletion);
}

NTSTATUS Refuse(VORNCDC_FUNCTION *function, VORNCDC_MCPC_WAIT *wait, NTSTATUS status) {
    VORNCDC_McpcRequestDone(function, wait, status, FALSE, 0);
    return status;
}

// The first failure is the request's: a late completion neither turns a
// fired answer timer into success nor replaces an earlier bus failure.
void NoteFailure(VORNCDC_MCPC_REQUEST *request, NTSTATUS status) {
    InterlockedCompareExchange((LONG volatile *)&request->Owner.Status, status, STATUS_SUCCESS);
}

NTSTATUS Send(VORNCDC_FUNCTION *function, UCHAR code, USHORT value, ULONG length, const UCHAR *data,
              VORNCDC_WAIT_COMPLETION *answer, VORNCDC_MCPC_WAIT *wait) {
    if (wait == NULL) return STATUS_INVALID_PARAMETER;
    if (function == NULL || length > VORNCDC_MCPC_DATA_SIZE || (length != 0 && data == NULL))
        return Refuse(function, wait, STATUS_INVALID_PARAMETER);
    VORNCDC_MCPC_REQUEST *request = (VORNCDC_MCPC_REQUEST *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNCDC_MCPC_REQUEST), VORNUSB_TAG_GENERAL);
    if (request == NULL) return Refuse(function, wait, STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(request, sizeof *request);
    if (length != 0) RtlCopyMemory(request->Data, data, length);
    request->DataLength = length;
    NTSTATUS status;
    PURB urb = VORNCDC_BuildControlUrb(function, &status, VORNCDC_MCPC_REQUEST_TYPE, code, value,
                                       length != 0 ? request->Data : NULL, length);
    if (urb == NULL) {
        ExFreePool(request);
        return Refuse(function, wait, status);
    }
    request->Owner.DeviceObject = function->DeviceObject;
    request->Code = VORNCDC_MCPC_ANSWER;
    request->Value = value;
    request->Function = function;
    request->Callback = VORNCDC_McpcRequestDone;
    request->CallbackContext = wait;
    request->Wait.bmRequestType = VORNCDC_MCPC_ANSWER_TYPE;
    request->Wait.bNotification = VORNCDC_MCPC_ANSWER;
    request->Wait.Owner = &request->Owner;
    request->Wait.ReleaseOwner = ReleaseOwner;
    request->Wait.CompletionRoutine = answer;
    request->Owner.ReferenceCount = 2;  // the sender's and the waiter's
    status = VORNCDC_ArmNotificationWait(function, &request->Wait);
    if (!NT_SUCCESS(status)) {
        // The waiter already ran its answer routine with the failure.
        ExFreePool(urb);
        NoteFailure(request, STATUS_UNSUCCESSFUL);
    } else {
        InterlockedIncrement(&request->Owner.ReferenceCount);
        status = VORNUSB_CallUSBD_UnStall_Async_Timed(function->DeviceObject, urb, VORNCDC_McpcRequestSent, request);
    }
    VORNCDC_ReleaseMcpcRequest(request, FALSE);
    return status;
}

}  // namespace

NTSTATUS VORNCDC_SendMcpcLinkRequest(VORNCDC_FUNCTION *function, USHORT link, ULONG length, const UCHAR *data,
                                     VORNCDC_MCPC_WAIT *wait) {
    return Send(function, VORNCDC_MCPC_SET_LINK, link, length, data, VORNCDC_McpcLinkAnswered, wait);
}

NTSTATUS VORNCDC_SendMcpcTakeRequest(VORNCDC_FUNCTION *function, USHORT value, VORNCDC_MCPC_WAIT *wait) {
    return Send(function, VORNCDC_MCPC_TAKE_LINK, value, 0, NULL, VORNCDC_McpcTakeAnswered, wait);
}

NTSTATUS VORNCDC_SendMcpcReleaseRequest(VORNCDC_FUNCTION *function, USHORT link, VORNCDC_MCPC_WAIT *wait) {
    return Send(function, VORNCDC_MCPC_RELEASE_LINK, link, 0, NULL, VORNCDC_McpcReleaseAnswered, wait);
}

void VORNCDC_McpcRequestSent(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK status,
                             BOOLEAN fromIrpCompletion) {
    (void)device;
    VORNCDC_MCPC_REQUEST *request = (VORNCDC_MCPC_REQUEST *)context;
    if (!NT_SUCCESS(status->Status)) {
        NoteFailure(request, status->Status);
        VORNCDC_CancelNotificationWait(&request->Wait);
    }
    VORNCDC_ReleaseMcpcRequest(request, fromIrpCompletion);
    ExFreePool(urb);
}

void VORNCDC_ReleaseMcpcRequest(VORNCDC_MCPC_REQUEST *request, BOOLEAN fromCompletion) {
    if (InterlockedDecrement(&request->Owner.ReferenceCount) != 0) return;
    NTSTATUS outcome = request->Owner.Status;
    request->Information = 0;
    if (NT_SUCCESS(outcome)) {
        outcome = request->Wait.Status;
        request->Information = (ULONG)request->Wait.Information;
        if (NT_SUCCESS(outcome)) outcome = STATUS_SUCCESS;
    }
    VORNCDC_MCPC_CALLBACK *callback = request->Callback;
    VORNCDC_FUNCTION *function = request->Function;
    PVOID context = request->CallbackContext;
    const ULONG information = request->Information;
    ExFreePool(request);
    callback(function, context, outcome, fromCompletion, information);
}
