// The bridge's register access and the patch applied at every port start
// and return to D0: a chip whose register 0x046A holds the factory value
// gets bit 13 set in two further registers. Register requests are
// synchronous, at PASSIVE_LEVEL.
#include "serial/klsi/klsi_protocol.h"

#include "serial/control/control_urb.h"

namespace {

constexpr USHORT kSelectRegister = 0x046A;
constexpr ULONG kFactoryValue = 0xC024FFFFu;
constexpr ULONG kPatchedValue = 0xC024DFFFu;
constexpr USHORT kFirstRegister = 0xC024;
constexpr USHORT kSecondRegister = 0xC028;
constexpr ULONG kPatchBit = 0x2000u;
// The write request's fixed lead-in before address and value.
const UCHAR kWriteLeadIn[] = {0xB6, 0xC3, 0x04, 0x00, 0x00};

ULONG LittleEndian32(const UCHAR *bytes) {
    return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
}

// One synchronous register request with its data in pool; *transferred is
// what the device moved.
NTSTATUS RegisterRequest(VORNMODEM_SERIAL_STATE *state, BOOLEAN in, USHORT value, USHORT index, PUCHAR data,
                         ULONG length, ULONG *transferred) {
    *transferred = 0;
    if (state->Extension->Gone) return STATUS_CANCELLED;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, VORNUSB_TAG_STRINGS);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, data, length);
    PURB urb = VORNMODEM_AllocateControlUrb(URB_FUNCTION_VENDOR_INTERFACE, in, VORNMODEM_KLSI_REGISTER, value, index,
                                            buffer, length);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != NULL) {
        status = VORNUSB_CallUSBD_UnStall(state->DeviceObject, urb);
        *transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
        if (*transferred > length) *transferred = length;
        ExFreePool(urb);
    }
    RtlCopyMemory(data, buffer, length);
    ExFreePool(buffer);
    return status;
}

// A reply shorter than the register is no value.
NTSTATUS ReadRegister(VORNMODEM_SERIAL_STATE *state, USHORT address, ULONG *value) {
    UCHAR bytes[VORNMODEM_KLSI_REGISTER_LENGTH] = {0};
    ULONG transferred;
    const NTSTATUS status = RegisterRequest(state, TRUE, VORNMODEM_KLSI_READ_REGISTER_VALUE, address, bytes,
                                            sizeof bytes, &transferred);
    if (!NT_SUCCESS(status)) return status;
    if (transferred < sizeof bytes) return STATUS_DEVICE_DATA_ERROR;
    *value = LittleEndian32(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS WriteRegister(VORNMODEM_SERIAL_STATE *state, USHORT address, ULONG value) {
    UCHAR bytes[VORNMODEM_KLSI_REGISTER_WRITE_LENGTH];
    RtlCopyMemory(bytes, kWriteLeadIn, sizeof kWriteLeadIn);
    bytes[5] = (UCHAR)address;
    bytes[6] = (UCHAR)(address >> 8);
    for (ULONG i = 0; i < 4; ++i) bytes[7 + i] = (UCHAR)(value >> (8 * i));
    ULONG transferred;
    return RegisterRequest(state, FALSE, 0, 0, bytes, sizeof bytes, &transferred);
}

NTSTATUS SetPatchBit(VORNMODEM_SERIAL_STATE *state, USHORT address) {
    ULONG value;
    const NTSTATUS status = ReadRegister(state, address, &value);
    return NT_SUCCESS(status) ? WriteRegister(state, address, value | kPatchBit) : status;
}

}  // namespace

NTSTATUS VORNMODEM_KlsiPatchRegisters(VORNMODEM_SERIAL_STATE *state) {
    ULONG value;
    NTSTATUS status = ReadRegister(state, kSelectRegister, &value);
    if (!NT_SUCCESS(status) || value != kFactoryValue) return status;
    status = WriteRegister(state, kSelectRegister, kPatchedValue);
    if (NT_SUCCESS(status)) status = SetPatchBit(state, kFirstRegister);
    if (NT_SUCCESS(status)) status = SetPatchBit(state, kSecondRegister);
    return status;
}

// The patch is a chip fix-up: a chip that refuses it still works.
NTSTATUS VORNMODEM_KlsiInitPort(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL) return STATUS_SUCCESS;
    VORNMODEM_KlsiPatchRegisters(state);
    // The bridge has nothing to say before the port is opened.
    state->ReaderAfterOpen = 1;
    return STATUS_SUCCESS;
}
