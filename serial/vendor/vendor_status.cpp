// What the bridge reports: its modem-status byte (remapped for bridges that
// order the lines otherwise, and raised by the heuristics), its comm status
// merged into the port's own, and its properties. A reply without data or
// shorter than its record is a failure of its own: STATUS_DEVICE_DATA_ERROR,
// which the control-request finish step keeps (only a device that went away
// counts as success there).
#include "serial/vendor/vendor_protocol.h"

#include "serial/control/modem_status.h"

namespace {

// Bit 0 of EnableMdmStatusHeuristics: DCD always on; bit 1: DSR always on.
constexpr ULONG kHeuristicDcd = 0x01;
constexpr ULONG kHeuristicDsr = 0x02;

// The GET_COMM_STATUS reply, little-endian.
ULONG ReadWord(const UCHAR *bytes) {
    return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
}

// The image of each of the device's six status bits.
constexpr UCHAR Remap(unsigned index) {
    return (UCHAR)(((index & 0x01) ? 0x02 : 0) | ((index & 0x02) ? 0x10 : 0) | ((index & 0x04) ? 0x01 : 0) |
                   ((index & 0x08) ? 0x20 : 0) | ((index & 0x10) ? 0x40 : 0) | ((index & 0x20) ? 0x80 : 0));
}

}  // namespace

#define VORNMODEM_REMAP4(n) Remap(n), Remap(n + 1), Remap(n + 2), Remap(n + 3)
#define VORNMODEM_REMAP16(n) VORNMODEM_REMAP4(n), VORNMODEM_REMAP4(n + 4), VORNMODEM_REMAP4(n + 8), VORNMODEM_REMAP4(n + 12)
const UCHAR VORNMODEM_AltModemStatusMap[64] = {VORNMODEM_REMAP16(0), VORNMODEM_REMAP16(16), VORNMODEM_REMAP16(32),
                                               VORNMODEM_REMAP16(48)};
#undef VORNMODEM_REMAP16
#undef VORNMODEM_REMAP4

NTSTATUS VORNMODEM_VendorIoctlGetModemStatus(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_OutputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (VORNMODEM_VendorIsExceptionDevice(state)) {
        irp->IoStatus.Information = 0;
        return STATUS_SUCCESS;
    }
    *complete = FALSE;
    return VORNMODEM_VendorInRequestOnIrp(state, irp, VORNMODEM_CP_GET_MDMSTS, 1, VORNMODEM_VendorModemStatusComplete);
}

NTSTATUS VORNMODEM_VendorModemStatusComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB, VORNMODEM_CONTROL_REQUEST *,
                                             PVOID buffer, ULONG transferred) {
    irp->IoStatus.Information = 0;
    const NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) return status;
    if (transferred < 1 || buffer == NULL) return STATUS_DEVICE_DATA_ERROR;
    UCHAR lines = *(const UCHAR *)buffer;
    lines = state->AltModemStatus ? VORNMODEM_AltModemStatusMap[lines & 0x3F] : lines;
    // The device's low bits are its own DTR and RTS (or, remapped, no line
    // at all); the change bits are the status update's to work out.
    lines &= 0xF0;
    if (state->EnableMdmStatusHeuristics & kHeuristicDcd) lines |= VORNMODEM_MSR_DCD;
    if (state->EnableMdmStatusHeuristics & kHeuristicDsr) lines |= VORNMODEM_MSR_DSR;
    *(ULONG *)VORNMODEM_RequestBuffer(irp) = VORNMODEM_UpdateModemStatus(state->DeviceObject, irp, lines);
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_VendorIoctlGetCommStatus(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_OutputLength(irp) < sizeof(SERIAL_STATUS)) return STATUS_BUFFER_TOO_SMALL;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (!VORNMODEM_VendorContextOf(state)->SendRequestForCommStatus)
        return VORNMODEM_IoctlGetCommStatus(device, irp, complete);
    *complete = FALSE;
    return VORNMODEM_VendorInRequestOnIrp(state, irp, VORNMODEM_CP_GET_COMM_STATUS, VORNMODEM_CP_COMM_STATUS_LENGTH,
                                          VORNMODEM_VendorCommStatusComplete);
}

// Whatever the device answered, the application gets at least the port's
// own status.
NTSTATUS VORNMODEM_VendorCommStatusComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB, VORNMODEM_CONTROL_REQUEST *,
                                            PVOID buffer, ULONG transferred) {
    const BOOLEAN answered =
        NT_SUCCESS(irp->IoStatus.Status) && buffer != NULL && transferred == VORNMODEM_CP_COMM_STATUS_LENGTH;
    BOOLEAN unused = TRUE;
    const NTSTATUS status = VORNMODEM_IoctlGetCommStatus(state->DeviceObject, irp, &unused);
    if (!NT_SUCCESS(status) || !answered) return status;
    const UCHAR *reply = (const UCHAR *)buffer;
    SERIAL_STATUS *report = (SERIAL_STATUS *)VORNMODEM_RequestBuffer(irp);
    report->Errors |= ReadWord(reply);
    report->HoldReasons |= ReadWord(reply + 4);
    const ULONG deviceOut = ReadWord(reply + 12);
    if (deviceOut > report->AmountInOutQueue) report->AmountInOutQueue = deviceOut;
    if (reply[16] != 0) report->EofReceived = TRUE;
    if (reply[17] != 0) report->WaitForImmediate = TRUE;
    irp->IoStatus.Information = sizeof(SERIAL_STATUS);
    return STATUS_SUCCESS;
}

// The device is asked for no more than a SERIAL_COMMPROP with its
// provider-specific part: the application's buffer length alone would size
// a pool block and a control transfer.
NTSTATUS VORNMODEM_VendorIoctlGetProperties(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    ULONG length = VORNMODEM_OutputLength(irp);
    if (length < sizeof(SERIAL_COMMPROP)) return STATUS_BUFFER_TOO_SMALL;
    if (length > VORNMODEM_PROPERTIES_LENGTH) length = VORNMODEM_PROPERTIES_LENGTH;
    *complete = FALSE;
    return VORNMODEM_VendorInRequestOnIrp(VORNMODEM_StateOf(device), irp, VORNMODEM_CP_GET_PROPS, length,
                                          VORNMODEM_VendorPropertiesComplete);
}

NTSTATUS VORNMODEM_VendorPropertiesComplete(VORNMODEM_SERIAL_STATE *, PIRP irp, PURB, VORNMODEM_CONTROL_REQUEST *request,
                                            PVOID buffer, ULONG transferred) {
    irp->IoStatus.Information = 0;
    const NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) return status;
    const ULONG output = VORNMODEM_OutputLength(irp);
    ULONG length = transferred < request->Length ? transferred : request->Length;
    if (length > output) length = output;
    if (buffer == NULL || length < sizeof(SERIAL_COMMPROP)) return STATUS_DEVICE_DATA_ERROR;
    SERIAL_COMMPROP *properties = (SERIAL_COMMPROP *)VORNMODEM_RequestBuffer(irp);
    RtlCopyMemory(properties, buffer, length);
    properties->CurrentRxQueue = properties->MaxRxQueue;
    properties->MaxTxQueue = 0;
    properties->MaxRxQueue = 0;
    properties->CurrentTxQueue = 0;
    // The device gives its maximum as a rate.
    properties->MaxBaud = VORNMODEM_BaudRateToSettableBaud(properties->MaxBaud);
    properties->ProvCapabilities |= SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
    properties->ProvSubType = SERIAL_SP_RS232;
    irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}
