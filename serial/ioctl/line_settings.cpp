// The line settings an application sets and reads back: rate, queue sizes,
// line control, time-outs and special characters. They are kept for the
// read path, the receive engine and the protocols; nothing is sent here.
#include "serial/ioctl/default_handlers.h"

ULONG VORNMODEM_StopBitsToSettableStopParity(ULONG stopBits) {
    switch (stopBits) {
        case STOP_BIT_1: return SERIAL_STOPBITS_10;
        case STOP_BITS_1_5: return SERIAL_STOPBITS_15;
        case STOP_BITS_2: return SERIAL_STOPBITS_20;
        default: return 0;
    }
}

NTSTATUS VORNMODEM_ReturnStateField(VORNMODEM_SERIAL_STATE *state, PIRP irp, const void *field, ULONG size) {
    if (VORNMODEM_OutputLength(irp) < size) return STATUS_BUFFER_TOO_SMALL;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    RtlCopyMemory(VORNMODEM_RequestBuffer(irp), field, size);
    KeReleaseSpinLock(&state->StateLock, irql);
    irp->IoStatus.Information = size;
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_IoctlSetBaudRate(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    if (VORNMODEM_InputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = *(const ULONG *)VORNMODEM_RequestBuffer(irp);
    if (rate == 0) return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->BaudRate = rate;
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_IoctlGetBaudRate(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    return VORNMODEM_ReturnStateField(state, irp, &state->BaudRate, sizeof(ULONG));
}

// The ring has its size from the settings; the request only has to be whole.
NTSTATUS VORNMODEM_IoctlSetQueueSize(PDEVICE_OBJECT, PIRP irp, BOOLEAN *) {
    return VORNMODEM_InputLength(irp) < sizeof(SERIAL_QUEUE_SIZE) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_IoctlSetLineControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_LINE_CONTROL line = *(const SERIAL_LINE_CONTROL *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    SERIAL_COMMPROP properties;
    VORNMODEM_BuildDefaultProperties(state, &properties);
    if ((VORNMODEM_DataBitsToSettableData(line.WordLength) & properties.SettableData) == 0 ||
        (VORNMODEM_ParityToSettableStopParity(line.Parity) & properties.SettableStopParity) == 0 ||
        (VORNMODEM_StopBitsToSettableStopParity(line.StopBits) & properties.SettableStopParity) == 0)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->WordLength = line.WordLength;
    state->StopBits = line.StopBits;
    state->Parity = line.Parity;
    // Worked in 8 bits, so eight data bits keep every bit.
    state->DataMask = state->SuppressDataMasking ? 0xFF : (UCHAR)((1u << line.WordLength) - 1u);
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_IoctlGetLineControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    if (VORNMODEM_OutputLength(irp) < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    SERIAL_LINE_CONTROL *line = (SERIAL_LINE_CONTROL *)VORNMODEM_RequestBuffer(irp);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    line->StopBits = state->StopBits;
    line->Parity = state->Parity;
    line->WordLength = state->WordLength;
    KeReleaseSpinLock(&state->StateLock, irql);
    irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_IoctlSetTimeouts(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_TIMEOUTS timeouts = *(const SERIAL_TIMEOUTS *)VORNMODEM_RequestBuffer(irp);
    // All three read values at MAXULONG has no meaning in any read mode.
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG)
        return STATUS_INVALID_PARAMETER;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->Timeouts = timeouts;
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_IoctlGetTimeouts(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    return VORNMODEM_ReturnStateField(state, irp, &state->Timeouts, sizeof(SERIAL_TIMEOUTS));
}

NTSTATUS VORNMODEM_IoctlGetChars(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    return VORNMODEM_ReturnStateField(state, irp, &state->Chars, sizeof(SERIAL_CHARS));
}

NTSTATUS VORNMODEM_IoctlSetChars(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_CHARS)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_CHARS chars = *(const SERIAL_CHARS *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    // The escape character marks inserted line and modem status; a flow
    // character equal to it could not be told apart.
    const UCHAR escape = state->EscapeChar;
    if (escape != 0 && (escape == chars.XonChar || escape == chars.XoffChar))
        status = STATUS_INVALID_PARAMETER;
    else
        state->Chars = chars;
    KeReleaseSpinLock(&state->StateLock, irql);
    return status;
}
