// The COM library and the network configuration objects of the Win32
// stand-in: apartment counts and their balance, object creation and
// reference counts, the write lock against another program and between
// configurations, removal only at Apply, and the conversion of wide text.
#include <gtest/gtest.h>

#include <string>

#include "testkit/machine_test.h"
#include "win32/com.h"
#include "win32/netcfg.h"
#include "win32/win32.h"

namespace {

class NetCfgStandInTest : public sim::test::MachineTest {
protected:
    sim::ComLibrary &com() { return machine().Get<sim::ComLibrary>(); }
    sim::NetworkConfiguration &net() { return machine().Get<sim::NetworkConfiguration>(); }
    sim::Registry &reg() { return machine().Get<sim::Registry>(); }
    INetCfg *Create() {
        INetCfg *cfg = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg,
                                   reinterpret_cast<void **>(&cfg)),
                  S_OK);
        return cfg;
    }
    static INetCfgLock *LockOf(INetCfg *cfg) {
        INetCfgLock *lock = nullptr;
        EXPECT_EQ(cfg->QueryInterface(IID_INetCfgLock, reinterpret_cast<void **>(&lock)), S_OK);
        return lock;
    }
    // The holder's name from a refused attempt, freed.
    std::string Refused(INetCfgLock *lock, LPCWSTR client) {
        LPWSTR holder = nullptr;
        EXPECT_EQ(lock->AcquireWriteLock(5000, client, &holder), S_FALSE);
        std::string name = holder ? sim::Registry::Narrow(holder) : "(none)";
        CoTaskMemFree(holder);
        return name;
    }
};

TEST_F(NetCfgStandInTest, EveryInitializeOnAThreadCountsAndIsBalancedByOneUninitialize) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(com().InitializedHere(), 2);
    CoUninitialize();
    EXPECT_EQ(com().InitializedHere(), 1);
    CoUninitialize();
    EXPECT_EQ(com().InitializedHere(), 0);
    // After the last one the next is the first again.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    CoUninitialize();
    ExpectViolation("com.unbalanced_uninitialize");
}

TEST_F(NetCfgStandInTest, AThreadLeftInitialisedFailsTheRun) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    machine().Finish();
    ExpectViolation("com.initialize_unbalanced");
}

TEST_F(NetCfgStandInTest, CreationRefusals) {
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg, &out), CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IUnknown *outer = reinterpret_cast<IUnknown *>(&out);
    EXPECT_EQ(CoCreateInstance(IID_INetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, outer, CLSCTX_INPROC_SERVER, IID_INetCfg, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfgClass, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    com().Settings().netCfgRegistered = false;
    EXPECT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(com().LiveObjects(), 0u);
    CoUninitialize();
}

TEST_F(NetCfgStandInTest, ReferencesLeftOrReleasedTooOftenAreReported) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    INetCfg *leaked = Create();
    INetCfg *released = Create();
    INetCfgLock *lock = LockOf(released);
    EXPECT_EQ(released->Release(), 1u);  // the lock interface still holds it
    EXPECT_EQ(lock->Release(), 0u);
    lock->Release();
    ExpectViolation("com.released_object_used");
    leaked->AddRef();
    leaked->Release();
    CoUninitialize();
    // A call on a thread whose COM is gone.
    leaked->AddRef();
    ExpectViolation("com.used_after_uninitialize");
    machine().Finish();
    ExpectViolation("com.object_leak");
}

TEST_F(NetCfgStandInTest, AnotherProgramHoldsTheLockForItsRefusalsEachAWholeWait) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    net().HoldLock("Network Setup Wizard", 2);
    INetCfg *cfg = Create();
    INetCfgLock *lock = LockOf(cfg);
    const uint64_t start = machine().NowMs();
    EXPECT_EQ(Refused(lock, u"me"), "Network Setup Wizard");
    EXPECT_EQ(Refused(lock, u"me"), "Network Setup Wizard");
    EXPECT_EQ(machine().NowMs() - start, 10000u);
    LPWSTR holder = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(lock->AcquireWriteLock(5000, u"me", &holder), S_OK);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(net().LockHolder(), "me");
    EXPECT_EQ(machine().NowMs() - start, 10000u);

    // A second configuration is refused while the first holds it.
    INetCfg *other = Create();
    INetCfgLock *otherLock = LockOf(other);
    EXPECT_EQ(Refused(otherLock, u"someone else"), "me");
    LPWSTR name = nullptr;
    EXPECT_EQ(otherLock->IsWriteLocked(&name), S_OK);
    EXPECT_EQ(sim::Registry::Narrow(name), "me");
    CoTaskMemFree(name);
    EXPECT_EQ(otherLock->ReleaseWriteLock(), NETCFG_E_NO_WRITE_LOCK);
    EXPECT_EQ(lock->ReleaseWriteLock(), S_OK);
    EXPECT_EQ(otherLock->IsWriteLocked(&name), S_FALSE);
    EXPECT_EQ(name, nullptr);
    for (IUnknown *o : {static_cast<IUnknown *>(otherLock), static_cast<IUnknown *>(other),
                        static_cast<IUnknown *>(lock), static_cast<IUnknown *>(cfg)})
        o->Release();
    EXPECT_EQ(com().LiveObjects(), 0u);
    EXPECT_EQ(com().TaskBlocks(), 0u);
    CoUninitialize();
}

TEST_F(NetCfgStandInTest, TheOrderOfLockInitializeAndApplyIsEnforced) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    INetCfg *cfg = Create();
    INetCfgLock *lock = LockOf(cfg);
    INetCfgComponent *component = nullptr;
    EXPECT_EQ(cfg->FindComponent(u"ms_tcpip", &component), NETCFG_E_NOT_INITIALIZED);
    EXPECT_EQ(cfg->Uninitialize(), NETCFG_E_NOT_INITIALIZED);
    EXPECT_EQ(cfg->Initialize(nullptr), S_OK);
    EXPECT_EQ(cfg->Initialize(nullptr), NETCFG_E_ALREADY_INITIALIZED);
    EXPECT_EQ(lock->AcquireWriteLock(5000, u"me", nullptr), NETCFG_E_ALREADY_INITIALIZED);
    EXPECT_EQ(cfg->Apply(), NETCFG_E_NO_WRITE_LOCK);
    EXPECT_EQ(cfg->FindComponent(u"ms_tcpip", &component), S_FALSE);
    EXPECT_EQ(component, nullptr);
    EXPECT_EQ(cfg->Uninitialize(), S_OK);
    EXPECT_EQ(lock->AcquireWriteLock(5000, u"me", nullptr), S_OK);
    EXPECT_EQ(cfg->Initialize(nullptr), S_OK);
    EXPECT_EQ(lock->ReleaseWriteLock(), NETCFG_E_ALREADY_INITIALIZED);
    EXPECT_EQ(cfg->Uninitialize(), S_OK);
    EXPECT_EQ(lock->ReleaseWriteLock(), S_OK);
    lock->Release();
    cfg->Release();
    CoUninitialize();
}

TEST_F(NetCfgStandInTest, ARemovalTakesEffectAtApplyAndTakesTheServiceWithIt) {
    const std::string key = net().AddComponent({sim::kNetClassProtocol, "vorn_proto", "VORN protocol", "vornproto"});
    const std::string service = std::string(sim::NetworkConfiguration::kServices) + "\\vornproto";
    ASSERT_TRUE(reg().KeyExists(service));
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    INetCfg *cfg = Create();
    INetCfgLock *lock = LockOf(cfg);
    auto deinstall = [&](OBO_TOKEN *obo) {
        INetCfgComponent *component = nullptr;
        EXPECT_EQ(cfg->FindComponent(u"VORN_Proto", &component), S_OK);  // ids compare case-insensitively
        GUID classGuid{};
        EXPECT_EQ(component->GetClassGuid(&classGuid), S_OK);
        INetCfgClassSetup *setup = nullptr;
        EXPECT_EQ(cfg->QueryNetCfgClass(&classGuid, IID_INetCfgClassSetup, reinterpret_cast<void **>(&setup)), S_OK);
        HRESULT hr = setup->DeInstall(component, obo, nullptr);
        setup->Release();
        component->Release();
        return hr;
    };
    OBO_TOKEN obo{};
    obo.Type = OBO_USER;
    ASSERT_EQ(lock->AcquireWriteLock(5000, u"me", nullptr), S_OK);
    ASSERT_EQ(cfg->Initialize(nullptr), S_OK);
    // A protocol is removed only on someone's behalf.
    EXPECT_EQ(deinstall(nullptr), E_INVALIDARG);
    EXPECT_EQ(deinstall(&obo), S_OK);
    INetCfgComponent *gone = nullptr;
    EXPECT_EQ(cfg->FindComponent(u"vorn_proto", &gone), S_FALSE);
    // Without Apply nothing changes.
    EXPECT_EQ(cfg->Uninitialize(), S_OK);
    EXPECT_TRUE(net().Installed("vorn_proto"));
    ASSERT_EQ(cfg->Initialize(nullptr), S_OK);
    net().ScriptDeInstall(NETCFG_S_REBOOT);
    net().ScriptApply(NETCFG_S_REBOOT);
    EXPECT_EQ(deinstall(&obo), NETCFG_S_REBOOT);
    EXPECT_EQ(cfg->Apply(), NETCFG_S_REBOOT);
    EXPECT_FALSE(net().Installed("vorn_proto"));
    EXPECT_FALSE(reg().KeyExists(key));
    EXPECT_FALSE(reg().KeyExists(service));
    EXPECT_EQ(cfg->Uninitialize(), S_OK);
    EXPECT_EQ(lock->ReleaseWriteLock(), S_OK);
    lock->Release();
    cfg->Release();
    CoUninitialize();
    EXPECT_EQ(com().TaskBlocks(), 0u);
}

TEST_F(NetCfgStandInTest, AConfigurationDroppedWhileItHoldsTheLockIsReported) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    INetCfg *cfg = Create();
    INetCfgLock *lock = LockOf(cfg);
    ASSERT_EQ(lock->AcquireWriteLock(5000, u"me", nullptr), S_OK);
    ASSERT_EQ(cfg->Initialize(nullptr), S_OK);
    lock->Release();
    cfg->Release();
    CoUninitialize();
    ExpectViolation("netcfg.not_uninitialized");
    ExpectViolation("netcfg.lock_not_released");
    EXPECT_EQ(net().LockHolder(), "");
}

TEST_F(NetCfgStandInTest, WideTextToTheAnsiCodePage) {
    char out[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", -1, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", -1, out, sizeof out, nullptr, nullptr), 3);
    EXPECT_STREQ(out, "ab");
    BOOL usedDefault = FALSE;
    const char16_t mixed[] = {u'x', 0xE9, 0x30A2, 0};
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, mixed, 3, out, sizeof out, nullptr, &usedDefault), 3);
    EXPECT_EQ(std::string(out, 3), "x\xE9?");
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abcdefgh", -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", 0, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
