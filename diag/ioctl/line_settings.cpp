// The rate and line control of the diagnostic port: checked against the
// port's published properties and kept in the serial state; nothing is sent
// to the device.
#include "diag/diag.h"

#include "serial/ioctl/default_handlers.h"

NTSTATUS VORNDIAG_IoctlSetBaudRate(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = *(const ULONG *)VORNMODEM_RequestBuffer(irp);
    NTSTATUS status = VORNMODEM_ValidateBaudRate(rate, VORNDIAG_COMMPROP_TEMPLATE.MaxBaud,
                                                 VORNDIAG_COMMPROP_TEMPLATE.SettableBaud);
    if (!NT_SUCCESS(status)) return status;
    // Stored whoever completes the request: GET_BAUD_RATE must return what
    // was accepted.
    return VORNMODEM_IoctlSetBaudRate(device, irp, complete);
}

// The common handler checks against the port's default properties, which
// publish the template's SettableData (5 to 8 bits) and SettableStopParity,
// and sets the receive data mask as this port needs it.
NTSTATUS VORNDIAG_IoctlSetLineControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return VORNMODEM_IoctlSetLineControl(device, irp, complete);
}
