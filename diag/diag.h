// The diagnostic serial-port personality shared by tx47diag and tx47kmmo:
// the MDLM function binding (interface class, match table, function record),
// the protocol descriptor with its request table, port hooks and handlers,
// the properties template, and what a driver's identity data hands it.
//
// Both drivers are this code; each carries its own identity record, which
// the binding reads through the driver descriptor it was loaded with.
#pragma once

#include "framework/framework.h"
#include "km/usb_cdc.h"
#include "serial/dispatch/protocol_descriptor.h"
#include "serial/ioctl/properties_template.h"

// ---- identity ----
// A driver's VORNUSB_DRIVER_INFO followed by the MDLM identifier (bGUID of
// the MDLM functional descriptor) its probe requires. The descriptor's
// DriverInfo points at Info.
typedef struct _VORNDIAG_DRIVER_INFO {
    VORNUSB_DRIVER_INFO Info;
    UCHAR MdlmIdentifier[16];
} VORNDIAG_DRIVER_INFO;

// The identifier of the driver that owns `device`, or NULL. Only the two
// builds bind this personality, so every descriptor it meets points at a
// VORNDIAG_DRIVER_INFO.
const UCHAR *VORNDIAG_BuildMdlmIdentifier(PDEVICE_OBJECT device);

// The device-interface class both builds register second, after the serial
// drivers' common class (VORNMODEM_SerialDriversInterface).
extern const GUID VORNDIAG_DiagnosticDriversInterface;

// ---- binding ----
#define VORNDIAG_MDLM_SUBCLASS 0x0A
#define VORNDIAG_MDLM_SUBTYPE 0x12
// bFunctionLength, bDescriptorType, bDescriptorSubtype, bcdVersion, bGUID.
#define VORNDIAG_MDLM_GUID_OFFSET 5
#define VORNDIAG_MDLM_DESCRIPTOR_MIN (VORNDIAG_MDLM_GUID_OFFSET + 16)

// The function record: the short CDC function object, of which only the
// device, the communication interface and the Union's subordinates are set.
typedef VORNCDC_FUNCTION VORNDIAG_FUNCTION_RECORD;

extern const VORNUSB_INTERFACE_CLASS VORNDIAG_InterfaceClass;
// One entry and the terminator; both builds use it.
extern const VORNUSB_INTERFACE_MATCH_ENTRY VORNDIAG_InterfaceMatchTable[2];

NTSTATUS VORNDIAG_ProbeFunction(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, PVOID *record);
NTSTATUS VORNDIAG_ReleaseFunction(PDEVICE_OBJECT device);
NTSTATUS VORNDIAG_QueryFunctionPipes(PDEVICE_OBJECT device, VORNUSB_INTERFACE_PIPES *pipes);

// The data interface of a record: its first subordinate, else its
// communication interface; NULL without a record.
VORNUSB_INTERFACE_NODE *VORNDIAG_DataInterface(const VORNDIAG_FUNCTION_RECORD *record);

// ---- the port ----
extern const VORNMODEM_PROTOCOL_DESCRIPTOR VORNDIAG_Protocol;
extern const VORNMODEM_IOCTL_TABLE VORNDIAG_IoctlTable;

// The properties template; GET_PROPERTIES hands out its first 64 bytes.
typedef VORNMODEM_PROPERTIES_TEMPLATE VORNDIAG_COMMPROP;
#define VORNDIAG_PROPERTIES_LENGTH 64u
extern const VORNDIAG_COMMPROP VORNDIAG_COMMPROP_TEMPLATE;

// Port hooks.
NTSTATUS VORNDIAG_InitPort(PDEVICE_OBJECT device);
void VORNDIAG_ClosePort(PDEVICE_OBJECT device, ULONG reserved);
NTSTATUS VORNDIAG_PrepareDataInterface(PDEVICE_OBJECT device);
NTSTATUS VORNDIAG_SelectDataAltSetting(PDEVICE_OBJECT device);

// Request handlers.
VORNMODEM_IOCTL_HANDLER VORNDIAG_IoctlSetBaudRate;
VORNMODEM_IOCTL_HANDLER VORNDIAG_IoctlSetLineControl;
VORNMODEM_IOCTL_HANDLER VORNDIAG_IoctlImmediateChar;
VORNMODEM_IOCTL_HANDLER VORNDIAG_IoctlGetModemStatus;
VORNMODEM_IOCTL_HANDLER VORNDIAG_IoctlGetProperties;

// The port identity both builds answer (the same string as the modem's).
#define VORNDIAG_PORT_IDENTITY "{2E7C41B9-A56D-4F30-8C1E-97D3B6A5F028}:DATA"
#define VORNDIAG_PORT_IDENTITY_LENGTH 44u
