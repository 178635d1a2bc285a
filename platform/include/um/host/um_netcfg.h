// Host declarations: the network configuration interfaces of netcfgx.h —
// the configuration object with its write lock, components, component
// classes and their setup interface — in their documented vtable order.
#pragma once

#include "um/host/um_ole32.h"
#include "um/host/um_types.h"

// Codes of the network configuration (facility ITF).
#define NETCFG_E_ALREADY_INITIALIZED MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xa020)
#define NETCFG_E_NOT_INITIALIZED MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xa021)
#define NETCFG_E_IN_USE MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xa022)
#define NETCFG_E_NO_WRITE_LOCK MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xa024)
#define NETCFG_E_NEED_REBOOT MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0xa025)
#define NETCFG_S_REBOOT MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0xa020)
#define NETCFG_S_STILL_REFERENCED MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0xa023)

struct INetCfgComponent;
struct IEnumNetCfgComponent;

extern const CLSID CLSID_CNetCfg;
extern const IID IID_INetCfg;
extern const IID IID_INetCfgLock;
extern const IID IID_INetCfgComponent;
extern const IID IID_INetCfgClass;
extern const IID IID_INetCfgClassSetup;

// On whose behalf a component is installed or removed.
typedef enum tagOBO_TOKEN_TYPE { OBO_USER = 1, OBO_COMPONENT = 2, OBO_SOFTWARE = 3 } OBO_TOKEN_TYPE;

typedef struct tagOBO_TOKEN {
    OBO_TOKEN_TYPE Type;
    INetCfgComponent *pncc;
    LPCWSTR pszwManufacturer;
    LPCWSTR pszwProduct;
    LPCWSTR pszwDisplayName;
    BOOL fRegistered;
} OBO_TOKEN;

struct INetCfg : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(PVOID pvReserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE Apply() = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumComponents(const GUID *pguidClass,
                                                     IEnumNetCfgComponent **ppenumComponent) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR pszwInfId, INetCfgComponent **pComponent) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID *pguidClass, REFIID riid, void **ppvObject) = 0;
};

struct INetCfgLock : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD cmsTimeout, LPCWSTR pszwClientDescription,
                                                       LPWSTR *ppszwClientDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseWriteLock() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR *ppszwClientDescription) = 0;
};

struct INetCfgComponent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *ppszwDisplayName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR pszwDisplayName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR *pszwHelpText) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR *ppszwId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD pdwCharacteristics) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID *pGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR *ppszwDevNodeId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClassGuid(GUID *pGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR *ppszwBindName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG *pulStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY *phkey) = 0;
    virtual HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND hwndParent, DWORD dwFlags, IUnknown *punkContext) = 0;
};

struct INetCfgClass : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR pszwInfId, INetCfgComponent **ppnccItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent **ppenumComponent) = 0;
};

struct INetCfgClassSetup : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND hwndParent, OBO_TOKEN *pOboToken,
                                                       INetCfgComponent **ppnccItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE Install(LPCWSTR pszwInfId, OBO_TOKEN *pOboToken, DWORD dwSetupFlags,
                                              DWORD dwUpgradeFromBuildNo, LPCWSTR pszwAnswerFile,
                                              LPCWSTR pszwAnswerSections, INetCfgComponent **ppnccItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent *pComponent, OBO_TOKEN *pOboToken,
                                                LPWSTR *pmszwRefs) = 0;
};
