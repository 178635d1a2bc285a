// The system-setting fixes the bus device applies at device add, with the
// undo record of what they changed. None of them can fail the add.
#pragma once

#include "framework/framework.h"

NTSTATUS VORNBUS_ApplyTcpWindowFix(PDEVICE_OBJECT bus);
NTSTATUS VORNBUS_ApplyCallerIdFix(PDEVICE_OBJECT bus);
// type REG_SZ or REG_DWORD; the old value goes to the undo record.
NTSTATUS VORNBUS_WriteSystemSetting(PDEVICE_OBJECT bus, const WCHAR *keyPath, const WCHAR *valueName, ULONG type,
                                    ULONG value);
