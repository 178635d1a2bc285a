// PURGE on the bridge: every purge is done locally first; the device is
// told as well unless that is suppressed or the last device purge was too
// recent, since some bridges take a while over each one.
#include "serial/vendor/vendor_protocol.h"

namespace {

constexpr ULONG kPurgeBits = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;

// Whether this purge also goes to the device; runs only in the purge
// queue's start routine, which serialises the clock fields.
BOOLEAN SendToDevice(VORNMODEM_VENDOR_CONTEXT *context) {
    if (context->SuppressDevicePurge) return FALSE;
    if (context->PurgeRateLimitMs == 0) return TRUE;
    const LONGLONG now = VORNMODEM_VendorNow(context);
    context->LastTime = now;
    if (now < context->NextDevicePurge) return FALSE;
    context->NextDevicePurge = now + (LONGLONG)context->PurgeRateLimitMs * 10000;
    return TRUE;
}

}  // namespace

NTSTATUS VORNMODEM_VendorIoctlPurge(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG mask = *(const ULONG *)VORNMODEM_RequestBuffer(irp);
    if (mask == 0 || (mask & ~kPurgeBits) != 0) return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    *complete = FALSE;
    return VORNMODEM_StartOrQueue(state, irp, &state->PurgeQueue, &state->CurrentPurgeIrp, VORNMODEM_VendorStartPurge);
}

NTSTATUS VORNMODEM_VendorStartPurge(VORNMODEM_SERIAL_STATE *state) {
    VORNMODEM_VENDOR_CONTEXT *context = VORNMODEM_VendorContextOf(state);
    NTSTATUS first = STATUS_SUCCESS;
    BOOLEAN isFirst = TRUE;
    PIRP next;
    do {
        PIRP irp = state->CurrentPurgeIrp;
        const ULONG mask = VORNMODEM_DoPurge(state);
        const BOOLEAN local = !SendToDevice(context);
        NTSTATUS status = STATUS_SUCCESS;
        if (!local) {
            // The IRP completes when the device's request does; marked
            // pending, it may only be answered as pending.
            IoMarkIrpPending(irp);
            (void)VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_CP_PURGE, (USHORT)mask, NULL, 0, NULL,
                                                  VORNMODEM_RequestResultLenient);
            status = STATUS_PENDING;
        }
        if (isFirst) first = status;
        isFirst = FALSE;
        VORNMODEM_GetNextIrp(state, &state->CurrentPurgeIrp, &state->PurgeQueue, &next, local);
    } while (next != NULL);
    return first;
}
