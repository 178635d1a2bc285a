// What the bus device sends before it chooses its configuration: the start
// request (a vendor request repeated until the device says it is ready) and
// the device start command (a setup packet stored in the scenario), both
// best effort; and the configuration step around them. Everything here runs
// at PASSIVE_LEVEL on the bus device's start path and waits for its requests.
#pragma once

#include "framework/framework.h"

// The start request: device-to-host vendor request to the device.
#define VORNBUS_START_REQUEST_TYPE 0xC0
#define VORNBUS_START_REQUEST 0x11
#define VORNBUS_START_REQUEST_LENGTH 3u
// Scenario defaults.
#define VORNBUS_START_REQUEST_DEFAULT_VALUE 2u
#define VORNBUS_START_REQUEST_DEFAULT_INDEX 0u
#define VORNBUS_START_REQUEST_DEFAULT_DELAY_MS 1024u
#define VORNBUS_START_REQUEST_DEFAULT_COUNT 3u
// The registry decides how long the start path waits: at most this many
// tries of at most this long a wait each. A count of 0 is one try.
#define VORNBUS_START_REQUEST_MAX_COUNT 10u
#define VORNBUS_START_REQUEST_MAX_DELAY_MS 2000u

// The device start command: 8 setup bytes, then wLength bytes of data.
#define VORNBUS_SETUP_PACKET_SIZE 8u

// The ConfigureDevice slot: the start request, then the framework's
// configuration step (tree, then the SelectConfiguration slot).
NTSTATUS VORNBUS_ConfigureDevice(PDEVICE_OBJECT device);
// The SelectConfiguration slot: the device start command, then the
// framework's configuration choice.
NTSTATUS VORNBUS_SelectConfiguration(VORNUSB_DEVICE_EXTENSION *extension);

NTSTATUS VORNBUS_ReadStartRequestSettings(VORNUSB_DEVICE_EXTENSION *extension, ULONG scenario);
NTSTATUS VORNBUS_SendStartRequest(VORNUSB_DEVICE_EXTENSION *extension, USHORT value, USHORT index, ULONG delayMs,
                                  ULONG count);

// Only class and vendor requests are sent; a standard request is refused
// with STATUS_ACCESS_DENIED, a malformed value with STATUS_INVALID_PARAMETER.
NTSTATUS VORNBUS_SendDeviceStartCommand(PDEVICE_OBJECT device, const UCHAR *value, ULONG size);
// Fills a zeroed request block from a setup packet; a packet no URB function
// serves is STATUS_INVALID_PARAMETER.
NTSTATUS VORNBUS_SetupToUrbFunction(VORNUSB_DEVICE_EXTENSION *extension, PURB urb, const UCHAR *setup, PVOID data,
                                    ULONG length);

// ---- the bus driver's interface class: binds whatever comes first ----
extern const VORNUSB_INTERFACE_CLASS VORNBUS_GenericInterfaceClass;
// The framework's generic instance and the opened interface's class.
typedef struct _VORNBUS_GENERIC_INSTANCE {
    VORNUSB_GENERIC_INSTANCE Generic;
    UCHAR InterfaceClass;
} VORNBUS_GENERIC_INSTANCE;
NTSTATUS VORNBUS_OpenGenericInterface(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, PVOID *instance);
NTSTATUS VORNBUS_StartGenericInterface(PDEVICE_OBJECT device);
NTSTATUS VORNBUS_GetGenericInterfacePipes(PDEVICE_OBJECT device, VORNUSB_INTERFACE_PIPES *pipes);
// The match entry's callback: every alternate setting is accepted.
NTSTATUS VORNBUS_MatchAnyInterface(VORNUSB_DEVICE_EXTENSION *extension, const VORNUSB_INTERFACE_MATCH_ENTRY *entry,
                                   VORNUSB_ALTERNATE_NODE *alternate);
