// What the diagnostic port reports and the one thing besides data it sends:
// the modem status (CTS and DSR always on), the properties template and
// GET_PROPERTIES, and the immediate character.
#include "diag/diag.h"

#include "serial/acm/acm_requests.h"
#include "serial/control/modem_status.h"

const VORNDIAG_COMMPROP VORNDIAG_COMMPROP_TEMPLATE = {
    100,                   // PacketLength
    2,                     // PacketVersion
    SERIAL_SP_SERIALCOMM,  // ServiceMask
    0,                     // Reserved1
    4096,                  // MaxTxQueue
    4096,                  // MaxRxQueue
    SERIAL_BAUD_USER,      // MaxBaud
    SERIAL_SP_RS232,       // ProvSubType
    0xFF,                  // ProvCapabilities
    0x7F,                  // SettableParams
    0x1007FFFF,            // SettableBaud: every standard rate and user rates
    0x000F,                // SettableData: 5 to 8 data bits
    0x1F07,                // SettableStopParity
    4096,                  // CurrentTxQueue
    4096,                  // CurrentRxQueue
    0,                     // ProvSpec1
    0,                     // ProvSpec2
    KM_WTEXT("PLOVDIAG Serial V1.0"),
};
static_assert(VORNDIAG_PROPERTIES_LENGTH <= sizeof(VORNDIAG_COMMPROP), "GET_PROPERTIES copies from the template");

NTSTATUS VORNDIAG_IoctlGetModemStatus(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    (void)complete;
    if (VORNMODEM_OutputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    // The line bits of the control word are the CTS and DSR the init hook
    // set; DTR and RTS are below them and never reported.
    const UCHAR lines = (UCHAR)(state->ModemControl & 0xF0);
    KeReleaseSpinLock(&state->StateLock, irql);
    *(ULONG *)VORNMODEM_RequestBuffer(irp) = VORNMODEM_UpdateModemStatus(device, irp, lines);
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS VORNDIAG_IoctlGetProperties(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    (void)device;
    (void)complete;
    if (VORNMODEM_OutputLength(irp) < VORNDIAG_PROPERTIES_LENGTH) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(VORNMODEM_RequestBuffer(irp), &VORNDIAG_COMMPROP_TEMPLATE, VORNDIAG_PROPERTIES_LENGTH);
    irp->IoStatus.Information = VORNDIAG_PROPERTIES_LENGTH;
    return STATUS_SUCCESS;
}

// The byte goes out exactly as the CDC modem sends it.
NTSTATUS VORNDIAG_IoctlImmediateChar(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    return VORNMODEM_AcmIoctlImmediateChar(device, irp, complete);
}
