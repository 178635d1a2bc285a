// VORNMODEM_PROTOCOL_DESCRIPTOR: the constant record through which one serial
// engine drives different USB devices, with the request-handler table type
// and the extension record some descriptors carry. A protocol descriptor is
// the driver data of the bound interface match entry.
#pragma once

#include "framework/framework.h"

typedef struct _VORNMODEM_SERIAL_STATE VORNMODEM_SERIAL_STATE;

#define VORNMODEM_PROTOCOL_MARKER 0x87EEB181u
// Serial function codes 1 (IOCTL_SERIAL_SET_BAUD_RATE) to 36 (IOCTL_SERIAL_CLEAR_STATS).
#define VORNMODEM_IOCTL_COUNT 36u

// Entry n - 1 serves function code n. A handler that completes, queues,
// forwards or pends the IRP itself clears *complete.
typedef NTSTATUS VORNMODEM_IOCTL_HANDLER(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete);
typedef VORNMODEM_IOCTL_HANDLER *VORNMODEM_IOCTL_TABLE[VORNMODEM_IOCTL_COUNT];

typedef NTSTATUS VORNMODEM_PORT_HOOK(PDEVICE_OBJECT device);
typedef void VORNMODEM_PORT_NOTIFY(PDEVICE_OBJECT device);
typedef NTSTATUS VORNMODEM_PORT_OPEN(PDEVICE_OBJECT device, ULONG reserved);
typedef void VORNMODEM_PORT_CLOSE(PDEVICE_OBJECT device, ULONG reserved);
typedef BOOLEAN VORNMODEM_BUILD_RX_URB(VORNMODEM_SERIAL_STATE *state, PURB urb);
typedef NTSTATUS VORNMODEM_RX_DATA(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length, PUCHAR *outData,
                                   ULONG *outLength, PVOID reserved);
typedef NTSTATUS VORNMODEM_TX_FORMAT(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PUCHAR data, ULONG length);
typedef void VORNMODEM_TX_COMPLETE(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb);
typedef NTSTATUS VORNMODEM_CHECK_RX_SPACE(PDEVICE_OBJECT device, ULONG bytesInRing);
// Time-out 0: the AtCmdTimeOutInMs setting.
typedef NTSTATUS VORNMODEM_SEND_AT_COMMAND(PDEVICE_OBJECT device, ULONG length, const UCHAR *command, ULONG timeoutMs);

// Further handlers and hooks of a protocol; only the first record of a list
// is used, and an empty slot means nothing to do.
typedef struct _VORNMODEM_PROTOCOL_EXTENSION {
    PVOID Reserved;
    VORNMODEM_IOCTL_HANDLER *const *IoctlHandlers;
    ULONG FirstFunctionCode;
    ULONG HandlerCount;
    VORNMODEM_PORT_HOOK *StartHook;
    VORNMODEM_PORT_HOOK *StopHook;
    NTSTATUS (*OpenHook)(PDEVICE_OBJECT device, PIRP irp);
    void (*DevicePowerHook)(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);
    void (*SystemPowerHook)(PDEVICE_OBJECT device, PIRP irp);
} VORNMODEM_PROTOCOL_EXTENSION;

typedef struct _VORNMODEM_PROTOCOL_EXTENSION_LIST {
    const VORNMODEM_PROTOCOL_EXTENSION *const *Records;
    ULONG Count;
} VORNMODEM_PROTOCOL_EXTENSION_LIST;

typedef struct _VORNMODEM_PROTOCOL_DESCRIPTOR {
    ULONG Marker;  // VORNMODEM_PROTOCOL_MARKER; never compared
    const VORNMODEM_IOCTL_TABLE *IoctlTable;
    ULONG IoctlCount;
    const VORNMODEM_PROTOCOL_EXTENSION_LIST *Extensions;
    VORNMODEM_PORT_HOOK *PortInit;
    VORNMODEM_PORT_NOTIFY *PortStop;
    VORNMODEM_PORT_OPEN *PortOpen;
    VORNMODEM_PORT_CLOSE *PortClose;
    VORNMODEM_BUILD_RX_URB *BuildRxUrb;
    VORNMODEM_RX_DATA *RxData;
    VORNUSB_DEVICE_HOOK *Reserved;  // VORNUSB_NoOpSuccess in every descriptor; never called
    VORNMODEM_TX_FORMAT *TxFormat;
    VORNMODEM_TX_COMPLETE *TxComplete;
    VORNMODEM_PORT_HOOK *FindPipes;
    VORNMODEM_PORT_HOOK *PrepareRx;
    VORNMODEM_PORT_HOOK *StartRxIrp;
    VORNMODEM_CHECK_RX_SPACE *CheckRxSpace;
    VORNMODEM_PORT_HOOK *RestartRxIrp;
    VORNMODEM_PORT_HOOK *KillRxIrp;  // always STATUS_SUCCESS
    VORNMODEM_SEND_AT_COMMAND *SendAtCmd;  // the AT command channel's; the engine never calls it
} VORNMODEM_PROTOCOL_DESCRIPTOR;

// The bound protocol's first extension record, or NULL (no state, no
// protocol, no list, an empty list or a null first entry).
const VORNMODEM_PROTOCOL_EXTENSION *VORNMODEM_GetProtocolExtension(const VORNMODEM_SERIAL_STATE *state);
