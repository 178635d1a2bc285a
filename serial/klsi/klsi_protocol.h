// The KLSI USB-to-serial bridge: its protocol descriptor and request table,
// the per-port protocol context, the three chip versions with their
// properties and baud lists, and the routines the descriptor's slots and
// handlers share. The bridge speaks vendor requests on its interface,
// frames bulk data in 64-byte packets that begin with a 16-bit count, and
// has no notification pipe, so the modem-status poll asks for its lines.
#pragma once

#include "serial/control/control_request.h"
#include "serial/ioctl/default_handlers.h"
#include "serial/ioctl/properties_template.h"

extern const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_KlsiProtocol;
extern const VORNMODEM_IOCTL_TABLE VORNMODEM_KlsiIoctlTable;

// The bridge's vendor requests (setup type 0x41 OUT, 0xC1 IN).
#define VORNMODEM_KLSI_SET_LINE 0x01u
#define VORNMODEM_KLSI_GET_LINES 0x02u
#define VORNMODEM_KLSI_SET_CONTROL_LINES 0x03u
#define VORNMODEM_KLSI_SET_FLOW 0x05u
#define VORNMODEM_KLSI_REGISTER 0xFFu
#define VORNMODEM_KLSI_READ_REGISTER_VALUE 7u

#define VORNMODEM_KLSI_LINE_LENGTH 5u
#define VORNMODEM_KLSI_LINES_LENGTH 2u
#define VORNMODEM_KLSI_REGISTER_LENGTH 4u
#define VORNMODEM_KLSI_REGISTER_WRITE_LENGTH 11u

// Flow modes of the set-flow request.
#define VORNMODEM_KLSI_FLOW_NONE 0u
#define VORNMODEM_KLSI_FLOW_RTS_CTS 1u
#define VORNMODEM_KLSI_FLOW_DTR_DSR 2u

// Bulk framing: a packet is a 16-bit count and up to 62 data bytes, and
// one transfer fills at most the 4096-byte work buffer with 62 packets.
#define VORNMODEM_KLSI_PACKET_SIZE 64u
#define VORNMODEM_KLSI_PACKET_HEADER 2u
#define VORNMODEM_KLSI_PACKET_DATA 62u
#define VORNMODEM_KLSI_WORK_BUFFER_SIZE 4096u
#define VORNMODEM_KLSI_MAX_TX_DATA 3968u

// The properties the chip publishes: the SERIAL_COMMPROP header and the
// provider text (20 characters, kept with a terminator here; PacketLength
// counts the 60-byte header and the 20 characters).
typedef VORNMODEM_PROPERTIES_TEMPLATE VORNMODEM_KLSI_COMMPROP;

typedef struct _VORNMODEM_KLSI_CHIP {
    const VORNMODEM_KLSI_COMMPROP *Properties;
    const ULONG *BaudRates;
    ULONGLONG BaudCount;
} VORNMODEM_KLSI_CHIP;

extern const VORNMODEM_KLSI_CHIP VORNMODEM_KlsiChipV10;
extern const VORNMODEM_KLSI_CHIP VORNMODEM_KlsiChipV20;
extern const VORNMODEM_KLSI_CHIP VORNMODEM_KlsiChipV30;

// The chip a bInterfaceProtocol value names.
const VORNMODEM_KLSI_CHIP *VORNMODEM_KlsiChipFor(UCHAR protocolByte);
// The rate's position in the chip's list; the list's count when absent.
ULONG VORNMODEM_KlsiBaudIndex(const VORNMODEM_KLSI_CHIP *chip, ULONG rate);

// The protocol context of a bound port (QXgz), hung from ProtocolContext.
typedef struct _VORNMODEM_KLSI_CONTEXT {
    PUCHAR WorkBuffer;  // VORNMODEM_KLSI_WORK_BUFFER_SIZE bytes: transmit packets
    VORNUSB_ALTERNATE_NODE *Alternate;
    const VORNMODEM_KLSI_CHIP *Chip;
    UCHAR ProtocolByte;
    UCHAR StrictHandflow;
    UCHAR SuppressFlowRequest;
    ULONG RxBufferLength;  // the receive buffer first open made; 0 until then
} VORNMODEM_KLSI_CONTEXT;

inline VORNMODEM_KLSI_CONTEXT *VORNMODEM_KlsiContextOf(const VORNMODEM_SERIAL_STATE *state) {
    return (VORNMODEM_KLSI_CONTEXT *)state->ProtocolContext;
}

// ---- binding (the interface match entry's hooks) ----
VORNUSB_MATCH_HOOK VORNMODEM_KlsiMatchInterface;
VORNUSB_MATCH_HOOK VORNMODEM_KlsiBindInterface;
VORNUSB_UNBIND_HOOK VORNMODEM_KlsiUnbindInterface;

// ---- port hooks ----
NTSTATUS VORNMODEM_KlsiInitPort(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_KlsiPatchRegisters(VORNMODEM_SERIAL_STATE *state);
NTSTATUS VORNMODEM_KlsiOpenPort(PDEVICE_OBJECT device, ULONG reserved);
void VORNMODEM_KlsiClosePort(PDEVICE_OBJECT device, ULONG reserved);
NTSTATUS VORNMODEM_KlsiResyncLineSettings(VORNMODEM_SERIAL_STATE *state);

// ---- data formats ----
BOOLEAN VORNMODEM_KlsiBuildRxUrb(VORNMODEM_SERIAL_STATE *state, PURB urb);
// `reserved`, when set, is a ULONG that receives the transfer's length.
NTSTATUS VORNMODEM_KlsiParseRxData(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length, PUCHAR *outData,
                                   ULONG *outLength, PVOID reserved);
NTSTATUS VORNMODEM_KlsiFormatTx(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PUCHAR data, ULONG length);
void VORNMODEM_KlsiCountTx(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb);

// ---- requests ----
// The set-line data from the port's current rate, word length, parity and
// stop bits, taken under the state lock.
void VORNMODEM_KlsiFillLineSettings(VORNMODEM_SERIAL_STATE *state, PUCHAR line);
// Sends the set-line request on `irp`; the caller has cleared its flag.
NTSTATUS VORNMODEM_KlsiSendLineSettings(VORNMODEM_SERIAL_STATE *state, PIRP irp);
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_KlsiLineSettingsComplete;
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_KlsiModemStatusComplete;
// The set-control-lines request with the word's DTR and RTS bits, on `irp`
// or, without one, synchronously.
NTSTATUS VORNMODEM_KlsiSendControlLines(VORNMODEM_SERIAL_STATE *state, PIRP irp);

VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlSetBaudRate;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlSetLineControl;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlImmediateChar;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlSetClrDtr;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlSetClrRts;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlSetHandflow;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlGetModemStatus;
VORNMODEM_IOCTL_HANDLER VORNMODEM_KlsiIoctlGetProperties;
