// Removal of the product's network components through the system's network
// configuration: its write lock, the box that asks the user to close the
// program holding it, and the removal of one component.
#pragma once

#include "uninstall/main/uninstall_context.h"

// The client named when the write lock is taken.
#define UNINSTALL_NETCFG_CLIENT UM_WTEXT("VORN_SERVICE_PROTOCOL_INSTALLER_UNINSTALLER")
// How long one attempt at the write lock waits, in milliseconds.
#define UNINSTALL_NETCFG_LOCK_WAIT 5000

// Removes one component; sets *rebootNeeded when the system asks for a
// restart. 0 on success, else the failure (S_FALSE among them).
HRESULT RemoveNetworkComponent(LPCWSTR componentId, UninstallContext *context, DWORD *rebootNeeded);
// COM, the configuration object, its write lock, its initialisation. On 0
// the configuration is handed out with its own reference and COM stays
// initialised for ReleaseNetCfg; on anything else nothing is left behind.
HRESULT AcquireNetCfgWriteLock(LPCWSTR clientDescription, INetCfg **netCfg, UninstallContext *context);
// Uninitialises the configuration, gives back the write lock, releases it
// and COM.
HRESULT ReleaseNetCfg(INetCfg *netCfg);
// The Retry/Cancel box naming the program that holds the lock; IDRETRY or
// IDCANCEL.
int AskCloseNetworkApplication(UninstallContext *context, LPCWSTR holderName);
