// The CDC modem's port hooks: they tie the serial port to its bound CDC
// function object (notification reader, data interface alternate setting,
// control lines, the ABSTRACT_STATE idle marking, the port identity) and
// negotiate the handset's byte-padding data format and receive trailer.
// All but the receive-trailer strip run at PASSIVE_LEVEL on the start,
// power and open/close paths and send their device requests synchronously.
#pragma once

#include "serial/cdc/cdc_function.h"
#include "serial/state/serial_state.h"

// Vendor device requests of the byte-padding negotiation.
#define VORNMODEM_VENDOR_PADDING_PROBE 0xFEu     // answers "BTST" when padding is on
#define VORNMODEM_VENDOR_PADDING_OFF 0xFFu       // switches padding off on the device
#define VORNMODEM_VENDOR_RX_TRAILER 0x81u        // answers 1 when the receive trailer is on
#define VORNMODEM_PADDING_PROBE_LENGTH 4u
#define VORNMODEM_PAD_BYTE 0xFFu
// The bytes a trailer-mode device may append to a bulk-IN transfer.
#define VORNMODEM_RX_TRAILER_LENGTH 4u

// ---- the port hooks of the protocol descriptor ----
NTSTATUS VORNMODEM_InitPort(PDEVICE_OBJECT device);  // always success
void VORNMODEM_StopPort(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_OpenPort(PDEVICE_OBJECT device, ULONG reserved);  // always success
void VORNMODEM_ClosePort(PDEVICE_OBJECT device, ULONG reserved);
NTSTATUS VORNMODEM_FindModemDataPipes(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_PrepareDataInterface(PDEVICE_OBJECT device);
// Each data-IN completion, at DISPATCH_LEVEL; always success.
NTSTATUS VORNMODEM_StripRxTrailer(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length, PUCHAR *outData,
                                  ULONG *outLength, PVOID reserved);

// ---- byte padding ----
// Checks the communication interface's MDLM descriptors for the padding
// identifier and detail bits, and decides the receive-trailer mode.
NTSTATUS VORNMODEM_ProbeBytePaddingMdlm(VORNMODEM_SERIAL_STATE *state, VORNUSB_ALTERNATE_NODE *alternate);
NTSTATUS VORNMODEM_NegotiateRxTrailer(PDEVICE_OBJECT device);
// The init hook's negotiation: padding on or off, buffer and pad byte, and
// the receive-trailer mode.
void VORNMODEM_NegotiateBytePadding(VORNMODEM_SERIAL_STATE *state, VORNCDC_FUNCTION *function);
// Padding off on the device and here; the buffer goes.
void VORNMODEM_EndBytePadding(VORNMODEM_SERIAL_STATE *state);

// ---- ABSTRACT_STATE ----
// `buffer` holds the feature's 2 bytes; NULL: STATUS_INVALID_PARAMETER.
NTSTATUS VORNMODEM_CommFeatureGet(VORNMODEM_SERIAL_STATE *state, PVOID unused, PUCHAR buffer);
NTSTATUS VORNMODEM_CommFeatureSet(VORNMODEM_SERIAL_STATE *state, PVOID unused, PUCHAR buffer);

// ---- notifications ----
// Installs the modem's sink under the function's notification lock.
void VORNMODEM_InstallModemSink(VORNCDC_FUNCTION *function);

// The bound CDC function object, or NULL.
inline VORNCDC_FUNCTION *VORNMODEM_FunctionOf(const VORNMODEM_SERIAL_STATE *state) {
    return (VORNCDC_FUNCTION *)state->Extension->ClassInstance;
}
// Powered down while open: the port's lines and settings were kept.
inline BOOLEAN VORNMODEM_DownWhileOpen(const VORNMODEM_SERIAL_STATE *state) {
    return (state->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_DOWN_WHILE_OPEN) != 0;
}
// The data interface: the first subordinate, or the communication
// interface when the function has none; NULL without a function.
VORNUSB_INTERFACE_NODE *VORNMODEM_DataInterfaceOf(const VORNCDC_FUNCTION *function);
