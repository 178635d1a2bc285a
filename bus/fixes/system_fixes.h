// The system-setting fixes the bus device applies at device add, with the
// undo record of what they changed (VORNBUS_SYSTEM_UPDATE_RECORD). None of
// them can fail the add. Everything here runs at PASSIVE_LEVEL in the
// device-add hook.
//
// The undo record: two subkeys of the bus device's driver key,
// SystemUpdates_OriginalValues and SystemUpdates_NewValues, with one value per
// changed setting in each, named by the setting's absolute key path, '\' and
// its value name (at most VORNBUS_RECORD_NAME_MAX_CHARS characters). NewValues
// holds what was written, in the type written (REG_DWORD of 4 bytes, or REG_SZ
// decimal text with its terminator); OriginalValues the value the setting held
// before, in its own type and bytes, absent when there was none.
#pragma once

#include "framework/framework.h"

#define VORNBUS_RECORD_NAME_MAX_CHARS 256u

// Where the NT family keeps its TCP window settings.
#define VORNBUS_TCPIP_PARAMETERS_KEY KM_WTEXT("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters")

// The whole sequence of the device add: the TCP minimum, the TCP window-size
// override, the Media Center fixes; then the record keys are closed.
void VORNBUS_ApplySystemFixes(PDEVICE_OBJECT bus);

// "VORN_TCPWindowSizeFix_MinValue": raises the receive window of the running
// system's TCP stack to at least that value.
NTSTATUS VORNBUS_ApplyTcpWindowFix(PDEVICE_OBJECT bus);
// "VORN_TcpWindowSize_Override": sets TcpWindowSize on system version codes 4
// and 5.
NTSTATUS VORNBUS_ApplyTcpWindowOverride(PDEVICE_OBJECT bus);
// "VORN_MCECIDFix": where Media Center is installed, its telephony
// notifications per user (flag 2) and its service's telephony use (flag 4)
// are switched off.
NTSTATUS VORNBUS_ApplyCallerIdFix(PDEVICE_OBJECT bus);
// EnableTelephonyNotifications 0 in every real user hive that has Media
// Center's key. Success when at least one write succeeded.
NTSTATUS VORNBUS_DisableUserTelephonyNotifications(PDEVICE_OBJECT bus);

// Writes one setting with its record: the original value, then the new
// value, then the setting itself, each step undoing the ones before when it
// fails, so the record never claims what was not written. type REG_SZ or
// REG_DWORD. A setting that already holds the value is left alone and
// succeeds.
NTSTATUS VORNBUS_WriteSystemSetting(PDEVICE_OBJECT bus, const WCHAR *keyPath, const WCHAR *valueName, ULONG type,
                                    ULONG value);
// Creates or opens both record keys into the bus context; on failure neither
// stays open.
NTSTATUS VORNBUS_OpenSystemUpdatesKeys(PDEVICE_OBJECT bus);
// Closes the record keys that are open and forgets them.
void VORNBUS_CloseSystemUpdatesKeys(PDEVICE_OBJECT bus);
// A setting as a 32-bit number: REG_DWORD (first 4 bytes), REG_BINARY (first
// one to four bytes, little-endian) or REG_SZ (decimal text). A missing
// value, short data or another type fails.
NTSTATUS VORNBUS_QueryAbsoluteDword(PDEVICE_OBJECT bus, const WCHAR *keyPath, const WCHAR *valueName, ULONG *value);
