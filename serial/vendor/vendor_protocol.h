// The CP210x-style bridge protocol: USB-to-serial bridges that take the
// published CP210x vendor request set on their interface and carry raw data
// on one bulk IN and one bulk OUT pipe. Almost every serial request becomes
// one vendor request; the common handlers keep the local copies. Holds the
// protocol context, the request codes, the match entry's hooks and every
// handler and completion the request table names.
#pragma once

#include "serial/control/control_request.h"
#include "serial/ioctl/default_handlers.h"

// Vendor requests (bmRequestType 0x41 OUT, 0xC1 IN, to the interface).
#define VORNMODEM_CP_IFC_ENABLE 0x00u
#define VORNMODEM_CP_SET_BAUDDIV 0x01u
#define VORNMODEM_CP_SET_LINE_CTL 0x03u
#define VORNMODEM_CP_SET_BREAK 0x05u
#define VORNMODEM_CP_IMM_CHAR 0x06u
#define VORNMODEM_CP_SET_MHS 0x07u
#define VORNMODEM_CP_GET_MDMSTS 0x08u
#define VORNMODEM_CP_SET_XON 0x09u
#define VORNMODEM_CP_SET_XOFF 0x0Au
#define VORNMODEM_CP_GET_PROPS VORNMODEM_VENDOR_GET_PROPERTIES
#define VORNMODEM_CP_GET_COMM_STATUS 0x10u
#define VORNMODEM_CP_RESET 0x11u
#define VORNMODEM_CP_PURGE 0x12u
#define VORNMODEM_CP_SET_FLOW 0x13u
#define VORNMODEM_CP_EMBED_EVENTS 0x15u
#define VORNMODEM_CP_SET_CHARS 0x19u

// SET_MHS values: the mask bit with the line's new state.
#define VORNMODEM_CP_MHS_DTR_MASK 0x0100u
#define VORNMODEM_CP_MHS_RTS_MASK 0x0200u

// The GET_COMM_STATUS reply: four 32-bit words, then three bytes.
#define VORNMODEM_CP_COMM_STATUS_LENGTH 19u
// A GET_PROPS reply shorter than the fixed part of SERIAL_COMMPROP says
// nothing usable.
#define VORNMODEM_CP_MIN_PROPERTIES_LENGTH ((ULONG)sizeof(SERIAL_COMMPROP))

// Devices of this vendor up to release 0x0100 take neither RESET, line
// settings nor status requests.
#define VORNMODEM_CP_EXCEPTION_VENDOR_ID 0x2F47u
#define VORNMODEM_CP_EXCEPTION_MAX_RELEASE 0x0100u

#define VORNMODEM_CP_REJECTED_RATES 8u
// RateLimitPurgeMS is taken up to one second.
#define VORNMODEM_CP_MAX_PURGE_LIMIT_MS 1000u

// The protocol context (QXgz, zeroed; made at bind, freed at unbind).
typedef struct _VORNMODEM_VENDOR_CONTEXT {
    ULONG PurgeRateLimitMs;
    ULONG TimeIncrement;     // 100-ns units per clock tick
    LONGLONG LastTime;       // of the last purge decision (100 ns)
    LONGLONG NextDevicePurge;
    ULONG RejectedRateMask;  // one bit per hash of each cached rate
    ULONG RejectedRateCount;
    ULONG RejectedRates[VORNMODEM_CP_REJECTED_RATES];  // oldest first
    UCHAR DeviceProperties[VORNMODEM_PROPERTIES_LENGTH];  // SERIAL_COMMPROP and what follows it
    ULONG SuppressDevicePurge;
    ULONG SendRequestForCommStatus;
} VORNMODEM_VENDOR_CONTEXT;
static_assert(sizeof(VORNMODEM_VENDOR_CONTEXT) == 648, "vendor protocol context");

inline VORNMODEM_VENDOR_CONTEXT *VORNMODEM_VendorContextOf(const VORNMODEM_SERIAL_STATE *state) {
    return (VORNMODEM_VENDOR_CONTEXT *)state->ProtocolContext;
}
inline SERIAL_COMMPROP *VORNMODEM_VendorProperties(VORNMODEM_VENDOR_CONTEXT *context) {
    return (SERIAL_COMMPROP *)context->DeviceProperties;
}

extern const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_VendorProtocol;
extern const VORNMODEM_IOCTL_TABLE VORNMODEM_VendorIoctlTable;

// The device's modem-status byte & 0x3F to the port's modem-status bits, for
// bridges that report the lines in the other order (AltModemStatus).
extern const UCHAR VORNMODEM_AltModemStatusMap[64];

// ---- binding (the interface match entry) ----
VORNUSB_MATCH_HOOK VORNMODEM_VendorMatchInterface;
VORNUSB_MATCH_HOOK VORNMODEM_VendorBindInterface;
VORNUSB_UNBIND_HOOK VORNMODEM_VendorUnbindInterface;
// The device descriptor names the exception vendor with a release up to 0x0100.
BOOLEAN VORNMODEM_VendorIsExceptionDevice(const VORNMODEM_SERIAL_STATE *state);

// ---- port hooks ----
NTSTATUS VORNMODEM_VendorInitPort(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_VendorOpenPort(PDEVICE_OBJECT device, ULONG reserved);
void VORNMODEM_VendorClosePort(PDEVICE_OBJECT device, ULONG reserved);

// ---- request handlers ----
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetBaudRate;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetLineControl;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetBreakOn;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetBreakOff;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlImmediateChar;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetClrDtr;  // SET_DTR and CLR_DTR
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlResetDevice;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetClrRts;  // SET_RTS and CLR_RTS
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetXoff;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetXon;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlPurge;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetChars;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlSetHandflow;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlGetModemStatus;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlGetCommStatus;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlGetProperties;
VORNMODEM_IOCTL_HANDLER VORNMODEM_VendorIoctlLsrMstInsert;

// ---- result callbacks ----
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_VendorBaudRateComplete;
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_VendorImmediateCharComplete;
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_VendorModemStatusComplete;
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_VendorCommStatusComplete;
VORNMODEM_REQUEST_RESULT_CALLBACK VORNMODEM_VendorPropertiesComplete;

// ---- purge ----
// The purge queue's start routine: each purge is done locally and, unless
// suppressed or inside the rate limit, also sent to the device.
NTSTATUS VORNMODEM_VendorStartPurge(VORNMODEM_SERIAL_STATE *state);

// Tick count times the context's time increment (100 ns).
LONGLONG VORNMODEM_VendorNow(const VORNMODEM_VENDOR_CONTEXT *context);

// The divisor of a rate (3686400 / rate, rounded), or 0 when it does not
// fit in the 16-bit wValue.
USHORT VORNMODEM_VendorBaudDivisor(ULONG rate);
