// USB communications device class: the codes, functional descriptors,
// class requests and notifications a CDC modem driver (and the device models
// that stand in for the devices) exchange. Wire formats, byte-packed and
// little-endian; the same on both targets.
#pragma once

#include "km.h"

// Interface classes and subclasses.
#define USB_CDC_CLASS_COMMUNICATIONS 0x02
#define USB_CDC_CLASS_DATA 0x0A
#define USB_CDC_SUBCLASS_DIRECT_LINE 0x01
#define USB_CDC_SUBCLASS_ACM 0x02
#define USB_CDC_SUBCLASS_TELEPHONE 0x03
#define USB_CDC_SUBCLASS_MULTI_CHANNEL 0x04
#define USB_CDC_SUBCLASS_CAPI 0x05
#define USB_CDC_SUBCLASS_ETHERNET 0x06
#define USB_CDC_SUBCLASS_ATM 0x07
#define USB_CDC_SUBCLASS_WHCM 0x08
#define USB_CDC_SUBCLASS_DEVICE_MANAGEMENT 0x09
#define USB_CDC_SUBCLASS_MDLM 0x0A
#define USB_CDC_SUBCLASS_OBEX 0x0B

// Communication interface protocols.
#define USB_CDC_PROTOCOL_NONE 0x00
#define USB_CDC_PROTOCOL_AT_V250 0x01
#define USB_CDC_PROTOCOL_VENDOR 0xFF

// Class-specific descriptor types and functional descriptor subtypes.
#define USB_CDC_CS_INTERFACE 0x24
#define USB_CDC_CS_ENDPOINT 0x25
#define USB_CDC_FD_HEADER 0x00
#define USB_CDC_FD_CALL_MANAGEMENT 0x01
#define USB_CDC_FD_ACM 0x02
#define USB_CDC_FD_DIRECT_LINE 0x03
#define USB_CDC_FD_TELEPHONE_RINGER 0x04
#define USB_CDC_FD_UNION 0x06
#define USB_CDC_FD_COUNTRY_SELECTION 0x07
#define USB_CDC_FD_ETHERNET 0x0F
#define USB_CDC_FD_WHCM 0x11
#define USB_CDC_FD_MDLM 0x12
#define USB_CDC_FD_MDLM_DETAIL 0x13
#define USB_CDC_FD_DEVICE_MANAGEMENT 0x14
#define USB_CDC_FD_OBEX 0x15

// Call management bmCapabilities.
#define USB_CDC_CALL_MGMT_HANDLES_CALLS 0x01
#define USB_CDC_CALL_MGMT_OVER_DATA_INTERFACE 0x02

// ACM bmCapabilities.
#define USB_CDC_ACM_CAP_COMM_FEATURE 0x01  // SET/GET/CLEAR_COMM_FEATURE
#define USB_CDC_ACM_CAP_LINE 0x02          // line coding, control line state, SERIAL_STATE
#define USB_CDC_ACM_CAP_SEND_BREAK 0x04
#define USB_CDC_ACM_CAP_NETWORK_CONNECTION 0x08

// bmRequestType of class requests to an interface, and of notifications.
#define USB_CDC_REQUEST_TYPE_OUT 0x21
#define USB_CDC_REQUEST_TYPE_IN 0xA1
#define USB_CDC_NOTIFICATION_REQUEST_TYPE 0xA1

// Class requests (bRequest).
#define USB_CDC_REQUEST_SEND_ENCAPSULATED_COMMAND 0x00
#define USB_CDC_REQUEST_GET_ENCAPSULATED_RESPONSE 0x01
#define USB_CDC_REQUEST_SET_COMM_FEATURE 0x02
#define USB_CDC_REQUEST_GET_COMM_FEATURE 0x03
#define USB_CDC_REQUEST_CLEAR_COMM_FEATURE 0x04
#define USB_CDC_REQUEST_SET_LINE_CODING 0x20
#define USB_CDC_REQUEST_GET_LINE_CODING 0x21
#define USB_CDC_REQUEST_SET_CONTROL_LINE_STATE 0x22
#define USB_CDC_REQUEST_SEND_BREAK 0x23

// Comm feature selectors (wValue), each with a 2-byte value.
#define USB_CDC_FEATURE_ABSTRACT_STATE 0x01
#define USB_CDC_FEATURE_COUNTRY_SETTING 0x02
#define USB_CDC_ABSTRACT_STATE_IDLE 0x0001
#define USB_CDC_ABSTRACT_STATE_DATA_MULTIPLEXED 0x0002

// SET_CONTROL_LINE_STATE wValue.
#define USB_CDC_CONTROL_LINE_DTR 0x0001
#define USB_CDC_CONTROL_LINE_RTS 0x0002

// SEND_BREAK wValue: duration in ms; this value holds the break until the
// next SEND_BREAK with 0.
#define USB_CDC_BREAK_UNTIL_CLEARED 0xFFFF

// Line coding fields.
#define USB_CDC_STOP_BITS_1 0
#define USB_CDC_STOP_BITS_1_5 1
#define USB_CDC_STOP_BITS_2 2
#define USB_CDC_PARITY_NONE 0
#define USB_CDC_PARITY_ODD 1
#define USB_CDC_PARITY_EVEN 2
#define USB_CDC_PARITY_MARK 3
#define USB_CDC_PARITY_SPACE 4

// Notifications (bNotification).
#define USB_CDC_NOTIFY_NETWORK_CONNECTION 0x00
#define USB_CDC_NOTIFY_RESPONSE_AVAILABLE 0x01
#define USB_CDC_NOTIFY_SERIAL_STATE 0x20

// SERIAL_STATE bitmap. DCD and DSR are steady states; the others report an
// event once.
#define USB_CDC_SERIAL_STATE_DCD 0x0001  // bRxCarrier
#define USB_CDC_SERIAL_STATE_DSR 0x0002  // bTxCarrier
#define USB_CDC_SERIAL_STATE_BREAK 0x0004
#define USB_CDC_SERIAL_STATE_RING 0x0008
#define USB_CDC_SERIAL_STATE_FRAMING 0x0010
#define USB_CDC_SERIAL_STATE_PARITY 0x0020
#define USB_CDC_SERIAL_STATE_OVERRUN 0x0040

#pragma pack(push, 1)

typedef struct _USB_CDC_LINE_CODING {
    ULONG dwDTERate;
    UCHAR bCharFormat;  // USB_CDC_STOP_BITS_*
    UCHAR bParityType;  // USB_CDC_PARITY_*
    UCHAR bDataBits;
} USB_CDC_LINE_CODING, *PUSB_CDC_LINE_CODING;

// Every notification starts with this header, in the layout of a setup
// packet; wLength data bytes follow.
typedef struct _USB_CDC_NOTIFICATION {
    UCHAR bmRequestType;
    UCHAR bNotification;
    USHORT wValue;
    USHORT wIndex;  // the communication interface
    USHORT wLength;
} USB_CDC_NOTIFICATION, *PUSB_CDC_NOTIFICATION;

typedef struct _USB_CDC_SERIAL_STATE_NOTIFICATION {
    USB_CDC_NOTIFICATION Header;  // wLength 2
    USHORT SerialState;
} USB_CDC_SERIAL_STATE_NOTIFICATION, *PUSB_CDC_SERIAL_STATE_NOTIFICATION;

typedef struct _USB_CDC_HEADER_DESCRIPTOR {
    UCHAR bFunctionLength;
    UCHAR bDescriptorType;  // USB_CDC_CS_INTERFACE
    UCHAR bDescriptorSubtype;
    USHORT bcdCDC;
} USB_CDC_HEADER_DESCRIPTOR, *PUSB_CDC_HEADER_DESCRIPTOR;

typedef struct _USB_CDC_CALL_MANAGEMENT_DESCRIPTOR {
    UCHAR bFunctionLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bmCapabilities;
    UCHAR bDataInterface;
} USB_CDC_CALL_MANAGEMENT_DESCRIPTOR, *PUSB_CDC_CALL_MANAGEMENT_DESCRIPTOR;

typedef struct _USB_CDC_ACM_DESCRIPTOR {
    UCHAR bFunctionLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bmCapabilities;
} USB_CDC_ACM_DESCRIPTOR, *PUSB_CDC_ACM_DESCRIPTOR;

// Followed by bFunctionLength - 4 more subordinate interface numbers.
typedef struct _USB_CDC_UNION_DESCRIPTOR {
    UCHAR bFunctionLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bControlInterface;
    UCHAR bSubordinateInterface0;
} USB_CDC_UNION_DESCRIPTOR, *PUSB_CDC_UNION_DESCRIPTOR;

typedef struct _USB_CDC_MDLM_DESCRIPTOR {
    UCHAR bFunctionLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdVersion;
    UCHAR bGUID[16];
} USB_CDC_MDLM_DESCRIPTOR, *PUSB_CDC_MDLM_DESCRIPTOR;

// Followed by bFunctionLength - 4 bytes of detail data.
typedef struct _USB_CDC_MDLM_DETAIL_DESCRIPTOR {
    UCHAR bFunctionLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bGuidDescriptorType;
} USB_CDC_MDLM_DETAIL_DESCRIPTOR, *PUSB_CDC_MDLM_DETAIL_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_CDC_LINE_CODING) == 7, "USB_CDC_LINE_CODING");
static_assert(sizeof(USB_CDC_NOTIFICATION) == 8, "USB_CDC_NOTIFICATION");
static_assert(sizeof(USB_CDC_SERIAL_STATE_NOTIFICATION) == 10, "USB_CDC_SERIAL_STATE_NOTIFICATION");
static_assert(sizeof(USB_CDC_HEADER_DESCRIPTOR) == 5, "USB_CDC_HEADER_DESCRIPTOR");
static_assert(sizeof(USB_CDC_CALL_MANAGEMENT_DESCRIPTOR) == 5, "USB_CDC_CALL_MANAGEMENT_DESCRIPTOR");
static_assert(sizeof(USB_CDC_ACM_DESCRIPTOR) == 4, "USB_CDC_ACM_DESCRIPTOR");
static_assert(sizeof(USB_CDC_UNION_DESCRIPTOR) == 5, "USB_CDC_UNION_DESCRIPTOR");
static_assert(sizeof(USB_CDC_MDLM_DESCRIPTOR) == 21, "USB_CDC_MDLM_DESCRIPTOR");
static_assert(sizeof(USB_CDC_MDLM_DETAIL_DESCRIPTOR) == 4, "USB_CDC_MDLM_DETAIL_DESCRIPTOR");
