// Registration of a serial device as a COM port: its DOS name, the default
// port settings, the SERIALCOMM device map entry and the COM-port device
// interface; and their withdrawal at removal and surprise removal.
// PASSIVE_LEVEL.
#pragma once

#include "serial/state/serial_state.h"

// Once, at the end of device add; the caller ignores the result.
NTSTATUS VORNMODEM_RegisterComPort(PDEVICE_OBJECT device);
// At removal; a second call finds nothing left to do.
NTSTATUS VORNMODEM_UnregisterComPort(PDEVICE_OBJECT device);
// Switches the COM-port interface off and frees its link name.
NTSTATUS VORNMODEM_DisableComPortInterface(VORNMODEM_SERIAL_STATE *state);
// The driver descriptor's DeleteSymbolicLinks slot: deletes and frees the
// device's links.
void VORNMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT device);

// GUID_DEVINTERFACE_COMPORT.
extern const GUID VORNMODEM_ComPortInterfaceGuid;
// The device map key (under RTL_REGISTRY_DEVICEMAP) that lists the ports.
extern const WCHAR VORNMODEM_SerialCommKey[];
// The characters after the last backslash of a terminated path.
const WCHAR *VORNMODEM_LastPathComponent(const UNICODE_STRING *path);
