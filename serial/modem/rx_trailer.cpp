// The receive trailer: negotiated with vendor request 0x81, and stripped
// from bulk-IN transfers whose length shows the device appended it.
#include "serial/modem/modem_hooks.h"

#include "serial/control/control_request.h"

namespace {

const UCHAR kTrailer[VORNMODEM_RX_TRAILER_LENGTH] = {0xDE, 0xAD, 0xBE, 0xEF};
// The device appends the trailer to a transfer that would end in a packet
// of one or two bytes.
constexpr ULONG kTrailedRemainderLow = 5, kTrailedRemainderHigh = 6;

}  // namespace

NTSTATUS VORNMODEM_NegotiateRxTrailer(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (state == NULL || state->RxTrailerState == 0) return STATUS_UNSUCCESSFUL;
    USHORT index = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UCHAR answer = 0;
    if (VORNCDC_CommunicationInterfaceNumber(VORNMODEM_FunctionOf(state), &index))
        status = VORNMODEM_ControlInRequest(state, VORNMODEM_VENDOR_RX_TRAILER, 1, index, &answer, sizeof answer,
                                            URB_FUNCTION_VENDOR_DEVICE);
    if (NT_SUCCESS(status) && answer == 1) return STATUS_SUCCESS;
    state->RxTrailerState = 0;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS VORNMODEM_StripRxTrailer(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length, PUCHAR *outData,
                                  ULONG *outLength, PVOID reserved) {
    (void)reserved;
    *outData = data;
    *outLength = length;
    const USBD_PIPE_INFORMATION *pipe = state->InPipe;
    if (state->RxTrailerState != 1 || pipe == NULL || pipe->PipeType != UsbdPipeTypeBulk) return STATUS_SUCCESS;
    const ULONG packet = pipe->MaximumPacketSize;
    if (packet == 0 || length < kTrailedRemainderLow) return STATUS_SUCCESS;
    const ULONG remainder = length % packet;
    if (remainder != kTrailedRemainderLow && remainder != kTrailedRemainderHigh) return STATUS_SUCCESS;
    if (RtlCompareMemory(data + length - VORNMODEM_RX_TRAILER_LENGTH, kTrailer, sizeof kTrailer) == sizeof kTrailer)
        *outLength = length - VORNMODEM_RX_TRAILER_LENGTH;
    return STATUS_SUCCESS;
}
