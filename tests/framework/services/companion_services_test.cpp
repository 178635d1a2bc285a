// What the framework keeps of the companion library's answers, and what a
// failed lookup leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "companion.h"
#include "framework/services/companion_services.h"
#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

// Checks the kernel routines and version answers the framework gets through the companion library,
// on a simulated machine whose companion object can be told to fail. A test first sets switches in
// companion().settings, such as the names whose lookup fails, then calls a VORNUSB_ function and
// compares its result with the address of the real kernel routine. The settings persist between
// calls within a test, so a case has to set again whatever it depends on.
class CompanionServicesTest : public sim::test::MachineTest {
protected:
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }
};

// Turns function pointers of different types into one pointer type, so that a kept routine, the
// kernel's own and nullptr can be compared with each other.
template <class T>
const void *Address(T *routine) {
    return reinterpret_cast<const void *>(routine);
}

// Each power routine is kept when found and left null when its lookup fails,
// without failing the rest; only the version query decides the status.
TEST_F(CompanionServicesTest, PowerRoutinesAreKeptOrLeftNullOneByOne) {
    struct Case {
        std::set<std::string> failing;
        bool versionFails;
        NTSTATUS status;
    } cases[] = {
        {{}, false, STATUS_SUCCESS},
        {{"PoCallDriver"}, false, STATUS_SUCCESS},
        {{"PoStartNextPowerIrp", "PoSetPowerState"}, false, STATUS_SUCCESS},
        {{"PoRequestPowerIrp"}, false, STATUS_SUCCESS},
        {{"PoCallDriver", "PoStartNextPowerIrp", "PoRequestPowerIrp", "PoSetPowerState"}, true, STATUS_UNSUCCESSFUL},
    };
    companion().settings.versionCode = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.failing));
        companion().settings.failLookups = c.failing;
        companion().settings.failVersionQuery = c.versionFails;
        VORNUSB_COMPANION_SERVICES services;
        // Filled with a non-zero pattern so that a null pointer or a zero version afterwards must
        // have been written by the load.
        std::memset(&services, 0xCC, sizeof services);
        EXPECT_EQ(VORNUSB_LoadCompanionServices(&services), c.status);
        // Derives the expected pointer from the case itself: with "PoCallDriver" failing, that
        // member must be null while the other three still equal the kernel's addresses.
        auto expect = [&](const char *name, const void *kept, const void *kernel) {
            EXPECT_EQ(kept, c.failing.count(name) ? nullptr : kernel) << name;
        };
        expect("PoCallDriver", Address(services.PoCallDriver), Address(&PoCallDriver));
        expect("PoStartNextPowerIrp", Address(services.PoStartNextPowerIrp), Address(&PoStartNextPowerIrp));
        expect("PoRequestPowerIrp", Address(services.PoRequestPowerIrp), Address(&PoRequestPowerIrp));
        expect("PoSetPowerState", Address(services.PoSetPowerState), Address(&PoSetPowerState));
        EXPECT_EQ(services.SystemVersion, c.versionFails ? 0u : 7u);
    }
}

// One missing routine makes the result false, yet the routine that was found is still stored. With
// "IoRegisterDeviceInterface" failing, SetDeviceInterfaceState must hold the kernel's address.
TEST_F(CompanionServicesTest, InterfaceRegistrationNeedsBothRoutines) {
    struct Case {
        std::set<std::string> failing;
        bool both;
    } cases[] = {
        {{}, true},
        {{"IoRegisterDeviceInterface"}, false},
        {{"IoSetDeviceInterfaceState"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.failing));
        // Assignment replaces the whole set, so a name that failed in one case is found again in
        // the next.
        companion().settings.failLookups = c.failing;
        VORNUSB_INTERFACE_ROUTINES routines;
        EXPECT_EQ(VORNUSB_FindInterfaceRoutines(&routines), c.both);
        EXPECT_EQ(Address(routines.RegisterDeviceInterface),
                  c.failing.count("IoRegisterDeviceInterface") ? nullptr : Address(&IoRegisterDeviceInterface));
        EXPECT_EQ(Address(routines.SetDeviceInterfaceState),
                  c.failing.count("IoSetDeviceInterfaceState") ? nullptr : Address(&IoSetDeviceInterfaceState));
    }
}

TEST_F(CompanionServicesTest, AttachedDeviceReferenceIsNullWhenNotFound) {
    EXPECT_EQ(Address(VORNUSB_FindAttachedDeviceReference()), Address(&IoGetAttachedDeviceReference));
    companion().settings.failLookups = {"IoGetAttachedDeviceReference"};
    EXPECT_EQ(VORNUSB_FindAttachedDeviceReference(), nullptr);
}

TEST_F(CompanionServicesTest, VersionAndFirst98ReleaseComeFromTheLibrary) {
    ULONG code = 0xFF;
    companion().settings.versionCode = 1;
    EXPECT_EQ(VORNUSB_QuerySystemVersion(&code), STATUS_SUCCESS);
    EXPECT_EQ(code, 1u);
    companion().settings.failVersionQuery = true;
    EXPECT_EQ(VORNUSB_QuerySystemVersion(&code), STATUS_UNSUCCESSFUL);
    // The successful query left 1 here, so 0 shows that a failed query overwrites the caller's
    // variable.
    EXPECT_EQ(code, 0u);

    EXPECT_FALSE(VORNUSB_IsSystem98Gold());
    companion().settings.system98Gold = true;
    EXPECT_TRUE(VORNUSB_IsSystem98Gold());
}

// A failed lookup of IoOpenDeviceRegistryKey is the open's own failure, and
// no key handle is left behind.
TEST_F(CompanionServicesTest, RegistryKeyOpenFailsWithTheLookup) {
    companion().settings.failLookups = {"IoOpenDeviceRegistryKey"};
    // Starts non-null so that the null check below proves the failed open cleared it.
    HANDLE key = reinterpret_cast<HANDLE>(uintptr_t(1));
    auto *pdo = reinterpret_cast<PDEVICE_OBJECT>(uintptr_t(0x1000));
    EXPECT_EQ(VORNUSB_OpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

}  // namespace
