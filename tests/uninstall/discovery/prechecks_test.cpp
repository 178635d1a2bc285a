// The frame's two pre-checks: the compatible-driver search and the list of
// present devices (all, or the product's interface class).
#include <gtest/gtest.h>

#include "discovery_fixture.h"
#include "kernel/pnp_manager.h"
#include "km/km.h"

namespace uninstall_test {
namespace {

const char kUsbClass[] = "System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\";
const char kUsbClass9x[] = "System\\CurrentControlSet\\Services\\Class\\USB\\";

class PrechecksTest : public DiscoveryTest {
protected:
    bool Compatible(std::vector<const char *> entries, INT osCode) {
        UninstallListNode *list = nullptr;
        for (auto *e : entries) AddListText(&list, e);
        bool found = FindCompatibleDriver(list, osCode) != FALSE;
        FreeList(&list);
        return found;
    }
};

TEST_F(PrechecksTest, CompatibleDriver) {
    reg().SetString(std::string(kHklm) + kUsbClass + "0000", "MatchingDeviceId", std::string("usb\\vid_12ab&pid_5678"));
    reg().SetString(std::string(kHklm) + kUsbClass + "0001", "MatchingDeviceId", std::string("USB\\ROOT_HUB20"));
    reg().CreateKey(std::string(kHklm) + kUsbClass + "0002");  // no value
    reg().SetString(std::string(kHklm) + kUsbClass9x + "0000", "MatchingDeviceId", std::string("USB\\VID_0BDA&PID_0001"));
    struct Case {
        const char *name;
        std::vector<const char *> entries;
        INT osCode;
        bool found;
    };
    const Case cases[] = {
        {"vendor and product", {"12AB/5678"}, kSeven64, true},
        {"vendor alone", {"12ab"}, kSeven64, true},
        {"other product", {"12ab/9999"}, kSeven64, false},
        {"later entry", {"0001/0001", "12ab/5678"}, kWin2k, true},
        // Malformed entries are read as nothing, never past their end.
        {"short entry", {"1/2"}, kSeven64, false},
        {"entry with a slash and no product", {"12ab/"}, kSeven64, false},
        {"empty entry", {""}, kSeven64, false},
        {"no entries", {}, kSeven64, false},
        {"Windows 98 class root", {"0bda/0001"}, kWin98se, true},
        {"the other family's root is not read", {"12ab/5678"}, kWin98se, false},
        {"unsupported Windows", {"12ab/5678"}, 18, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Compatible(c.entries, c.osCode), c.found);
    }
}

TEST_F(PrechecksTest, PresentDevicesAndProductInterfaces) {
    const GUID product = {0x5D3A9F14, 0x7C2B, 0x4e81, {0x9B, 0x6D, 0x0A, 0x4F, 0x2C, 0x8E, 0x71, 0x35}};
    DeviceListHolder holder;
    // A device the system only remembers is not present.
    AddDevice("USB\\VID_12AB&PID_5678\\1", {u"USB\\VID_12AB&PID_5678"});
    ASSERT_TRUE(BuildDeviceList(&holder, &product));
    EXPECT_EQ(holder.Count, 0u);
    FreeDeviceList(&holder);

    auto &pnp = machine().Get<sim::PnpManager>();
    sim::RootDeviceSpec spec;
    spec.deviceId = u"ROOT\\TX47TEST";
    spec.hardwareIds = {u"ROOT\\TX47TEST"};
    sim::DevNode *node = pnp.PlugRoot(spec);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(BuildDeviceList(&holder, nullptr));
    DWORD present = holder.Count;
    EXPECT_GE(present, 1u);
    FreeDeviceList(&holder);

    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(node->pdo, &product, nullptr, &link), STATUS_SUCCESS);
    ASSERT_TRUE(BuildDeviceList(&holder, &product));
    EXPECT_EQ(holder.Count, 0u);  // registered, not enabled
    FreeDeviceList(&holder);

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    ASSERT_TRUE(BuildDeviceList(&holder, &product));
    ASSERT_EQ(holder.Count, 1u);
    auto *entry = static_cast<DeviceListEntry *>(holder.Entries);
    ASSERT_NE(entry->Detail, nullptr);
    EXPECT_STREQ(entry->Detail->DevicePath, "\\\\?\\root#tx47test#0000#{5d3a9f14-7c2b-4e81-9b6d-0a4f2c8e7135}");
    EXPECT_EQ(entry->Device.DevInst != 0, true);
    FreeDeviceList(&holder);
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

// The list grows past its first sixteen entries.
TEST_F(PrechecksTest, DeviceListGrowsInSteps) {
    auto &pnp = machine().Get<sim::PnpManager>();
    for (int i = 0; i < 20; ++i) {
        sim::RootDeviceSpec spec;
        spec.deviceId = u"ROOT\\TX47TEST";
        spec.instanceId = sim::Registry::Widen(std::to_string(1000 + i));
        spec.hardwareIds = {u"ROOT\\TX47TEST"};
        ASSERT_NE(pnp.PlugRoot(spec), nullptr);
    }
    DeviceListHolder holder;
    ASSERT_TRUE(BuildDeviceList(&holder, nullptr));
    EXPECT_GE(holder.Count, 20u);
    EXPECT_EQ(holder.Capacity % 16, 0u);
    FreeDeviceList(&holder);
}

}  // namespace
}  // namespace uninstall_test
