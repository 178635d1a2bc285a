// Removal of one network component: found by its id, removed through the
// setup interface of its class on the user's behalf, and the change applied.
#include "uninstall/network/network.h"

namespace {

template <class T>
void ReleaseInterface(T *&object) {
    if (object) object->Release();
    object = nullptr;
}

// DeInstall, then Apply; a restart either asks for is remembered, and
// Apply's restart still counts as success.
HRESULT DeInstallAndApply(INetCfg *netCfg, INetCfgClassSetup *setup, INetCfgComponent *component,
                          DWORD *rebootNeeded) {
    OBO_TOKEN obo;
    ZeroMemory(&obo, sizeof obo);
    obo.Type = OBO_USER;
    HRESULT hr = setup->DeInstall(component, &obo, nullptr);
    if (hr != S_OK && hr != NETCFG_S_REBOOT) return hr;
    if (hr == NETCFG_S_REBOOT) *rebootNeeded = 1;
    hr = netCfg->Apply();
    if (hr == NETCFG_S_REBOOT) {
        *rebootNeeded = 1;
        hr = S_OK;
    }
    return hr;
}

}  // namespace

HRESULT RemoveNetworkComponent(LPCWSTR componentId, UninstallContext *context, DWORD *rebootNeeded) {
    INetCfg *netCfg = nullptr;
    HRESULT hr = AcquireNetCfgWriteLock(UNINSTALL_NETCFG_CLIENT, &netCfg, context);
    if (hr != S_OK) return hr;

    // Each step runs only when the one before it gave S_OK (a component not
    // installed gives S_FALSE); whatever stopped the chain is the result.
    // The configuration is given back on every path.
    INetCfgComponent *component = nullptr;
    INetCfgClass *netClass = nullptr;
    INetCfgClassSetup *setup = nullptr;
    GUID classGuid;
    hr = netCfg->FindComponent(componentId, &component);
    if (hr == S_OK) hr = component->GetClassGuid(&classGuid);
    if (hr == S_OK) hr = netCfg->QueryNetCfgClass(&classGuid, IID_INetCfgClass, reinterpret_cast<void **>(&netClass));
    if (hr == S_OK) hr = netClass->QueryInterface(IID_INetCfgClassSetup, reinterpret_cast<void **>(&setup));
    if (hr == S_OK) hr = DeInstallAndApply(netCfg, setup, component, rebootNeeded);

    ReleaseInterface(setup);
    ReleaseInterface(netClass);
    ReleaseInterface(component);
    ReleaseNetCfg(netCfg);
    return hr;
}
