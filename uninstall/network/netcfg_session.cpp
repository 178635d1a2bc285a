// A session with the network configuration: COM initialised, the
// configuration object created, its write lock taken (asking the user to
// close whoever holds it) and the configuration initialised; and its end.
#include "uninstall/network/network.h"

namespace {

// Takes the write lock and initialises the configuration. While another
// program holds the lock, the user decides whether to try again.
HRESULT LockAndInitialize(INetCfg *netCfg, INetCfgLock *lock, LPCWSTR clientDescription,
                          UninstallContext *context) {
    for (;;) {
        LPWSTR holder = nullptr;
        HRESULT hr = lock->AcquireWriteLock(UNINSTALL_NETCFG_LOCK_WAIT, clientDescription, &holder);
        if (hr == S_FALSE) {
            int button = AskCloseNetworkApplication(context, holder);
            CoTaskMemFree(holder);
            if (button == IDRETRY) continue;
            return S_FALSE;
        }
        CoTaskMemFree(holder);
        if (hr != S_OK) return hr;
        hr = netCfg->Initialize(nullptr);
        if (FAILED(hr)) {
            lock->ReleaseWriteLock();
            return hr;
        }
        return S_OK;
    }
}

}  // namespace

HRESULT AcquireNetCfgWriteLock(LPCWSTR clientDescription, INetCfg **netCfg, UninstallContext *context) {
    *netCfg = nullptr;
    // S_FALSE: COM was already initialised on this thread. That call counts
    // too and is balanced like the first.
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    INetCfg *created = nullptr;
    hr = CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg,
                          reinterpret_cast<void **>(&created));
    if (FAILED(hr)) {
        CoUninitialize();
        return hr;
    }
    INetCfgLock *lock = nullptr;
    hr = created->QueryInterface(IID_INetCfgLock, reinterpret_cast<void **>(&lock));
    if (SUCCEEDED(hr)) {
        hr = LockAndInitialize(created, lock, clientDescription, context);
        if (hr == S_OK) {
            created->AddRef();
            *netCfg = created;
        }
        lock->Release();
    }
    created->Release();
    if (hr == S_OK) return S_OK;
    CoUninitialize();
    return hr;
}

HRESULT ReleaseNetCfg(INetCfg *netCfg) {
    HRESULT hr = netCfg->Uninitialize();
    if (SUCCEEDED(hr)) {
        INetCfgLock *lock = nullptr;
        if (SUCCEEDED(netCfg->QueryInterface(IID_INetCfgLock, reinterpret_cast<void **>(&lock)))) {
            lock->ReleaseWriteLock();
            lock->Release();
        }
    }
    netCfg->Release();
    CoUninitialize();
    return hr;
}
