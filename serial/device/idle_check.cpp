// The port's idle check for selective suspend: an open port may sleep only
// when nothing moved since the previous check and nobody marked it busy.
#include "serial/device/device_callbacks.h"

BOOLEAN VORNMODEM_IsPortIdle(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNMODEM_SERIAL_STATE *state = (VORNMODEM_SERIAL_STATE *)extension->FunctionContext;
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    const ULONG received = state->PerfStats.ReceivedCount;
    const ULONG transmitted = state->PerfStats.TransmittedCount;
    BOOLEAN idle;
    if (flags == 0 || (flags & VORNUSB_SS_NOT_IDLE_BITS) != 0)
        idle = FALSE;
    else if (extension->OpenHandleCount == 0)
        idle = TRUE;
    else
        idle = extension->CreateRequestCount <= 1 &&
               (state->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_PORT_BUSY) == 0 &&
               received == state->IdleReceivedCount && transmitted == state->IdleTransmittedCount;
    state->IdleReceivedCount = received;
    state->IdleTransmittedCount = transmitted;
    if (flags & VORNUSB_SS_TIMER_ARMED)
        VORNUSB_ClearSsFlags(extension, VORNUSB_SS_TIMER_ARMED);
    else
        extension->CreateRequestCount = 0;
    return idle;
}
