// The children's vendor and class requests to an interface, and the
// default-pipe abort. When an MCPC interface gives one child per link and
// mode, only one child at a time holds that interface's link: its take,
// set-link and release requests are decided here under the MCPC record's
// lock, and the request itself travels on after the lock is released.
#include "bus/urbs/child_urbs.h"

VORNBUS_MCPC_INTERFACE *VORNBUS_ArbitratedMcpc(VORNBUS_FUNCTION *function) {
    if (function == NULL || function->InterfaceNode == NULL) return NULL;
    VORNBUS_MCPC_INTERFACE *mcpc = (VORNBUS_MCPC_INTERFACE *)function->InterfaceNode->FunctionContext;
    if (mcpc == NULL || !mcpc->ChildPerMode || function->Type != VORNBUS_FUNCTION_COMMUNICATIONS ||
        !function->IsMcpcMode)
        return NULL;
    return mcpc;
}

NTSTATUS VORNBUS_ArbitrateMcpcRequest(VORNBUS_FUNCTION *function, UCHAR request) {
    VORNBUS_MCPC_INTERFACE *mcpc = VORNBUS_ArbitratedMcpc(function);
    if (mcpc == NULL) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&mcpc->SpinLock, &irql);
    switch (request) {
    case VORNBUS_MCPC_TAKE:
        if (mcpc->Owner == NULL || mcpc->Owner == function) {
            mcpc->Owner = function;
            mcpc->LinkState = mcpc->CurrentMode == VORNBUS_MCPC_NONE ? VORNBUS_LINK_TAKEN : VORNBUS_LINK_TAKEN_IN_MODE;
        } else {
            status = STATUS_DEVICE_BUSY;
        }
        break;
    case VORNBUS_MCPC_SET_LINK:
        // The modem sets its link before it takes it (at start and at every
        // return to D0), so a set-link on a free link takes the link too.
        if (mcpc->Owner == NULL || mcpc->Owner == function) {
            mcpc->Owner = function;
            mcpc->LinkState = VORNBUS_LINK_SET;
        } else {
            status = STATUS_DEVICE_BUSY;
        }
        break;
    case VORNBUS_MCPC_RELEASE:
        if (mcpc->Owner == function) {
            mcpc->Owner = NULL;
            mcpc->LinkState = VORNBUS_LINK_NONE;
        } else {
            status = STATUS_DEVICE_BUSY;
        }
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&mcpc->SpinLock, irql);
    return status;
}

void VORNBUS_ReleaseMcpcOwnership(VORNBUS_FUNCTION *function) {
    VORNBUS_MCPC_INTERFACE *mcpc = VORNBUS_ArbitratedMcpc(function);
    if (mcpc == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&mcpc->SpinLock, &irql);
    if (mcpc->Owner == function) {
        mcpc->Owner = NULL;
        mcpc->LinkState = VORNBUS_LINK_NONE;
    }
    KeReleaseSpinLock(&mcpc->SpinLock, irql);
}

NTSTATUS VORNBUS_UrbVendorInterface(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    NTSTATUS status =
        VORNBUS_ArbitrateMcpcRequest(VORNBUS_FunctionOfChild(child), urb->UrbControlVendorClassRequest.Request);
    if (!NT_SUCCESS(status)) return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VORNBUS_UrbClassInterface(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    // An MTP driver addresses its class requests to interface 0.
    if (function != NULL && function->IsMtp && function->InterfaceNode != NULL &&
        urb->UrbControlVendorClassRequest.Index != function->InterfaceNode->bInterfaceNumber)
        urb->UrbControlVendorClassRequest.Index = (USHORT)function->InterfaceNode->bInterfaceNumber;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VORNBUS_UrbAbortPipe(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    if (urb->UrbPipeRequest.PipeHandle != NULL) return STATUS_MORE_PROCESSING_REQUIRED;
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    if (context == NULL || function == NULL) return STATUS_INVALID_PARAMETER;
    // Only this child's control requests: the others share the device.
    VORNBUS_AbortChildUrbs(&context->UrbQueue, VORNBUS_UrbSentBy, function);
    return VORNBUS_FinishUrb(urb, STATUS_SUCCESS, USBD_STATUS_REQUEST_FAILED);
}
