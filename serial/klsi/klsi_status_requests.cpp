// What a KLSI port reports: the modem lines read from the chip (also the
// modem-status poll's request) and the chip's properties, which are
// constant and never asked of the device.
#include "serial/klsi/klsi_protocol.h"

#include "serial/control/modem_status.h"

namespace {

// The header and the first two provider characters: what a 64-byte
// SERIAL_COMMPROP holds.
constexpr ULONG kPropertiesReported = sizeof(SERIAL_COMMPROP);
static_assert(sizeof(SERIAL_COMMPROP) == 64, "SERIAL_COMMPROP layout");
static_assert(sizeof(VORNMODEM_KLSI_COMMPROP) >= kPropertiesReported, "template holds the reported part");

}  // namespace

NTSTATUS VORNMODEM_KlsiIoctlGetModemStatus(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_OutputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    *complete = FALSE;
    return VORNMODEM_VendorInRequestOnIrp(VORNMODEM_StateOf(device), irp, VORNMODEM_KLSI_GET_LINES,
                                          VORNMODEM_KLSI_LINES_LENGTH, VORNMODEM_KlsiModemStatusComplete);
}

// A reply without its status byte is a failure: success would hand the
// application a status the device never gave.
NTSTATUS VORNMODEM_KlsiModemStatusComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb,
                                           VORNMODEM_CONTROL_REQUEST *, PVOID buffer, ULONG transferred) {
    irp->IoStatus.Information = 0;
    const NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) return status;
    if (urb == NULL || buffer == NULL || transferred == 0) return STATUS_DEVICE_DATA_ERROR;
    const UCHAR lines = (UCHAR)(*(const UCHAR *)buffer & 0xF0);
    *(ULONG *)VORNMODEM_RequestBuffer(irp) = VORNMODEM_UpdateModemStatus(state->DeviceObject, irp, lines);
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_KlsiIoctlGetProperties(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *) {
    if (VORNMODEM_OutputLength(irp) < kPropertiesReported) return STATUS_BUFFER_TOO_SMALL;
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const VORNMODEM_KLSI_CONTEXT *context = VORNMODEM_KlsiContextOf(state);
    const VORNMODEM_KLSI_CHIP *chip = context != NULL ? context->Chip : &VORNMODEM_KlsiChipV10;
    SERIAL_COMMPROP *properties = (SERIAL_COMMPROP *)VORNMODEM_RequestBuffer(irp);
    RtlCopyMemory(properties, chip->Properties, kPropertiesReported);
    // The NT family knows no rate bits beside the user-rate bit.
    if (VORNUSB_IsNtFamily(VORNMODEM_SystemVersionOf(state->Extension)) && (properties->MaxBaud & SERIAL_BAUD_USER))
        properties->MaxBaud = SERIAL_BAUD_USER;
    irp->IoStatus.Information = kPropertiesReported;
    return STATUS_SUCCESS;
}
