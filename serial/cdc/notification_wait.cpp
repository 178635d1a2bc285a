// Waiters for one notification each, in the function's table by type and
// code, with a one-second timer. Whoever exchanges a waiter's claim pointer
// to empty (parser, timer, stop or the requester's cancel) completes it;
// completion routines always run outside the notification lock.
#include "serial/cdc/cdc_function.h"

namespace {

KDEFERRED_ROUTINE WaitTimedOut;

// The timer's reference on the owner goes with whoever stopped the timer
// while it was still queued.
void CancelTimer(VORNCDC_NOTIFICATION_WAIT *wait) {
    if (KeCancelTimer(&wait->Timer) && wait->Owner != NULL) InterlockedDecrement(&wait->Owner->ReferenceCount);
}

void AbortWait(VORNCDC_NOTIFICATION_WAIT *wait) {
    VORNCDC_FUNCTION *function = wait->Function;
    CancelTimer(wait);
    KIRQL irql;
    KeAcquireSpinLock(&function->NotificationLock, &irql);
    const ULONG slot = VORNCDC_WaiterSlot(wait->bmRequestType, wait->bNotification);
    if (function->Waiters[slot] == wait) function->Waiters[slot] = NULL;
    if (function->CurrentWaiter == wait) function->CurrentWaiter = NULL;
    KeReleaseSpinLock(&function->NotificationLock, irql);
    wait->Status = STATUS_CANCELLED;
    wait->CompletionRoutine(function, wait);
}

void CompleteAtOnce(VORNCDC_FUNCTION *function, VORNCDC_NOTIFICATION_WAIT *wait, NTSTATUS status) {
    wait->Status = status;
    wait->CompletionRoutine(function, wait);
}

// Claims the waiter, under the notification lock; the abort routine when
// this call won it.
VORNCDC_WAIT_ABORT *Claim(VORNCDC_NOTIFICATION_WAIT *wait) {
    KIRQL irql;
    KeAcquireSpinLock(&wait->Function->NotificationLock, &irql);
    wait->Aborted = 1;
    VORNCDC_WAIT_ABORT *abort = (VORNCDC_WAIT_ABORT *)InterlockedExchangePointer((PVOID volatile *)&wait->Claim, NULL);
    KeReleaseSpinLock(&wait->Function->NotificationLock, irql);
    return abort;
}

void WaitTimedOut(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    VORNCDC_NOTIFICATION_WAIT *wait = (VORNCDC_NOTIFICATION_WAIT *)context;
    VORNCDC_WAIT_OWNER *owner = wait->Owner;
    VORNCDC_WAIT_OWNER_RELEASE *release = wait->ReleaseOwner;
    // Only a waiter this timer claimed timed out; an answered one keeps its
    // answer, and a failure the requester noted first stays its outcome.
    VORNCDC_WAIT_ABORT *abort = Claim(wait);
    if (abort != NULL) {
        if (owner != NULL)
            InterlockedCompareExchange((LONG volatile *)&owner->Status, STATUS_IO_TIMEOUT, STATUS_SUCCESS);
        abort(wait);
    }
    if (owner != NULL) {
        if (release != NULL)
            release(owner, FALSE);
        else
            InterlockedDecrement(&owner->ReferenceCount);
    }
}

}  // namespace

NTSTATUS VORNCDC_ArmNotificationWait(VORNCDC_FUNCTION *function, VORNCDC_NOTIFICATION_WAIT *wait) {
    if (function == NULL || wait == NULL || wait->CompletionRoutine == NULL) return STATUS_INVALID_PARAMETER;
    wait->Information = 0;
    wait->DeviceObject = function->DeviceObject;
    wait->Status = STATUS_PENDING;
    wait->Function = function;
    wait->Claim = NULL;
    wait->Aborted = 0;
    KeInitializeTimer(&wait->Timer);
    KeInitializeDpc(&wait->Dpc, WaitTimedOut, wait);
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(function->DeviceObject);
    if (extension->Gone || function->Stopping) {
        CompleteAtOnce(function, wait, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    const ULONG slot = VORNCDC_WaiterSlot(wait->bmRequestType, wait->bNotification);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&function->NotificationLock, &irql);
    if (function->Waiters[slot] != NULL) {
        status = STATUS_DEVICE_BUSY;
    } else {
        wait->Claim = AbortWait;
        if (function->Stopping &&
            InterlockedCompareExchangePointer((PVOID volatile *)&wait->Claim, NULL, (PVOID)AbortWait) ==
                (PVOID)AbortWait) {
            status = STATUS_CANCELLED;
        } else {
            function->Waiters[slot] = wait;
            if (wait->Owner != NULL) InterlockedIncrement(&wait->Owner->ReferenceCount);
            // Armed before the lock goes, so the parser never meets a
            // waiter without its timer.
            LARGE_INTEGER due;
            due.QuadPart = -10 * 1000 * 1000;  // one second
            KeSetTimer(&wait->Timer, due, &wait->Dpc);
        }
    }
    KeReleaseSpinLock(&function->NotificationLock, irql);
    if (status != STATUS_SUCCESS) CompleteAtOnce(function, wait, status);
    return status;
}

BOOLEAN VORNCDC_CancelNotificationWait(VORNCDC_NOTIFICATION_WAIT *wait) {
    if (wait == NULL || wait->Function == NULL) return FALSE;
    VORNCDC_WAIT_ABORT *abort = Claim(wait);
    if (abort == NULL) return FALSE;
    abort(wait);
    return TRUE;
}
