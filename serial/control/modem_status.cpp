// The modem-status byte: line changes turned into change bits and serial
// events, and the events recorded for the wait-on-mask engine.
#include "serial/control/modem_status.h"

#include "serial/state/serial_layer_routines.h"

namespace {

struct LineEvent {
    UCHAR Line;
    UCHAR Delta;
    ULONG Event;
};
const LineEvent kLineEvents[] = {
    {VORNMODEM_MSR_CTS, VORNMODEM_MSR_DCTS, SERIAL_EV_CTS},
    {VORNMODEM_MSR_DSR, VORNMODEM_MSR_DDSR, SERIAL_EV_DSR},
    {VORNMODEM_MSR_RI, VORNMODEM_MSR_TERI, SERIAL_EV_RING},
    {VORNMODEM_MSR_DCD, VORNMODEM_MSR_DDCD, SERIAL_EV_RLSD},
};

}  // namespace

ULONG VORNMODEM_RaiseEvents(VORNMODEM_SERIAL_STATE *state, ULONG events, BOOLEAN cancelLockHeld) {
    events &= state->WaitMask;
    if (events == 0) return 0;
    KIRQL irql = 0;
    if (!cancelLockHeld) IoAcquireCancelSpinLock(&irql);
    state->HistoryMask |= events;
    if (state->WaitReportLocation != NULL && state->CurrentWaitIrp != NULL) {
        *state->WaitReportLocation = state->HistoryMask;
        state->WaitReportLocation = NULL;
        state->HistoryMask = 0;
        state->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
        KeInsertQueueDpc(&state->WaitCompleteDpc, NULL, NULL);
    }
    if (!cancelLockHeld) IoReleaseCancelSpinLock(irql);
    return events;
}

UCHAR VORNMODEM_UpdateModemStatus(PDEVICE_OBJECT device, PIRP irp, UCHAR status) {
    (void)irp;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    UCHAR result = status;
    BOOLEAN changed = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const UCHAR last = state->LastModemStatusInput;
    if (status != last) {
        result = (UCHAR)(status & 0xF0);
        for (const LineEvent &line : kLineEvents)
            if ((status ^ last) & line.Line) {
                result |= line.Delta;
                changed = TRUE;
            }
        state->ModemStatus = result;
        state->LastModemStatusInput = result;
    }
    KeReleaseSpinLock(&state->StateLock, irql);
    if (state->WaitMask != 0 && changed) {
        ULONG events = 0;
        for (const LineEvent &line : kLineEvents)
            if ((state->WaitMask & line.Event) && (result & line.Delta)) events |= line.Event;
        VORNMODEM_RaiseEvents(state, events, FALSE);
    }
    return result;
}
