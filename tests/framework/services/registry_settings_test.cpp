// Settings tables and single values read from a device's registry keys
// through IoOpenDeviceRegistryKey as the companion library finds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "companion.h"
#include "framework/services/registry_settings.h"
#include "kernel/pnp_manager.h"
#include "km/km.h"
#include "sim/registry.h"
#include "testkit/machine_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::RegFault;
using sim::RegOp;

// Pool tag expected on both kinds of block the readers hand out, the settings array and the string
// buffer. The allocation failure below is aimed at the same tag.
constexpr uint32_t kGeneralTag = 0x7A675851;  // "QXgz"
constexpr GUID kTestClass = {0x4D2C1B0A, 0x3E4F, 0x4A5B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};

// The framework's settings as a driver key holds them: value name and the
// default a missing value takes, in table order.
const std::vector<std::pair<std::string, ULONG>> kFrameworkSettings = {
    {"MCPCOperationalLink", 0},
    {"MCPCOperationalMode", 0},
    {"MinimumIntPipeInterval", 0},
    {"EnableCR3329", 0},
    {"AllowRemoteWakeup", 0},
    {"EnableSelectiveSuspend", 0},
    {"SSIdleDetectionInterval", 5000},
    {"RemovableChildren", 1},
    {"EnableCR3840", 0},
    {"EnableCR6394", 0},
    {"Configuration", 0},
    {"VORNUSB_DebugLevel", 0},
    {"DeviceWatchdogIntervalInMsec", 1000},
    {"InitActivityBugCheck", 0},
};

// Lays a number out low byte first, as REG_DWORD data is stored: 5000 is 0x1388 and becomes 88 13
// 00 00.
Bytes Dword(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Copies the UTF-16 units and adds no terminator. A case that wants one counts it in the string's
// length: u"COM5" with length 5 gives 10 bytes, while plain u"COM5" gives 8.
Bytes Wide(const std::u16string &s) {
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// A root-enumerated device with an installed class entry but no driver: its
// PDO has an Enum key with "Device Parameters" and a driver key, which is
// all the readers need.
class SettingsTest : public sim::test::MachineTest {
protected:
    // The install entry is registered before the device is plugged in, and both use the same id,
    // so that the new node gets a driver key. The last check matters because Set and the fault
    // cases rely on that key's name.
    void SetUp() override {
        MachineTest::SetUp();
        auto &pnp = machine().Get<sim::PnpManager>();
        sim::InstallEntry entry;
        entry.ids = {u"ROOT\\TX47SETTINGS"};
        entry.service = "tx47settings";
        entry.classGuid = kTestClass;
        entry.className = "Ports";
        pnp.Install(entry);
        sim::RootDeviceSpec spec;
        spec.deviceId = u"ROOT\\TX47SETTINGS";
        spec.hardwareIds = {u"ROOT\\TX47SETTINGS"};
        node = pnp.PlugRoot(spec);
        ASSERT_NE(node, nullptr);
        pdo = node->pdo;
        driverKey = pnp.DriverKey(node);
        deviceKey = pnp.EnumKey(node) + "\\Device Parameters";
        ASSERT_FALSE(driverKey.empty());
    }
    // The array is pool memory of the simulated machine, so it is freed before the base class
    // takes the machine down.
    void TearDown() override {
        FreeValues();
        MachineTest::TearDown();
    }

    sim::Registry &reg() { return machine().Get<sim::Registry>(); }
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }
    // Without a key argument the value goes to the driver key, where the settings table is read
    // from; the string tests pass deviceKey instead.
    void Set(const std::string &name, uint32_t type, Bytes data, const std::string &key = "") {
        reg().SetValue(key.empty() ? driverKey : key, name, type, std::move(data));
    }
    // Frees the array of an earlier read first, because the call stores a new pointer in values.
    // That lets a test call this in a loop without leaking a block.
    NTSTATUS ReadFramework() {
        FreeValues();
        return VORNUSB_ReadSettingsTable(&values, VORNUSB_FrameworkSettings, VORNUSB_FW_SETTING_COUNT, pdo);
    }
    // Resetting the pointer keeps TearDown from freeing the same block twice, and lets a test see
    // by a null pointer that a read left no array.
    void FreeValues() {
        if (values) ExFreePool(values);
        values = nullptr;
    }

    sim::DevNode *node = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::string driverKey, deviceKey;
    // Owned by the fixture, even after a read that failed part-way: the reader may leave an array
    // together with an error status.
    VORNUSB_SETTING_VALUE *values = nullptr;
};

TEST_F(SettingsTest, EmptyDriverKeyGivesEveryFrameworkDefault) {
    ASSERT_EQ(ReadFramework(), STATUS_SUCCESS);
    ASSERT_NE(values, nullptr);
    const sim::PoolBlock *block = machine().PoolLedger().Find(values);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->tag, kGeneralTag);
    // Ties the list above to the framework's own table: the block must hold exactly one entry for
    // each of the 14 names, so adding a setting means extending both.
    EXPECT_EQ(block->size, kFrameworkSettings.size() * sizeof(VORNUSB_SETTING_VALUE));
    for (size_t i = 0; i < kFrameworkSettings.size(); ++i) {
        SCOPED_TRACE(kFrameworkSettings[i].first);
        EXPECT_EQ(values[i].Value, kFrameworkSettings[i].second);
        EXPECT_EQ(values[i].Default, kFrameworkSettings[i].second);
        // Found is what tells a default from a stored value, since the two numbers may be the
        // same.
        EXPECT_EQ(values[i].Found, 0);
    }
}

TEST_F(SettingsTest, EachFrameworkSettingIsReadFromItsValueIntoItsSlot) {
    // The values run from 100 to 113, all different and none equal to a default, so a setting read
    // into the wrong slot shows up. SSIdleDetectionInterval, entry 6, must read 106.
    for (size_t i = 0; i < kFrameworkSettings.size(); ++i) Set(kFrameworkSettings[i].first, REG_DWORD, Dword(100 + i));
    ASSERT_EQ(ReadFramework(), STATUS_SUCCESS);
    for (size_t i = 0; i < kFrameworkSettings.size(); ++i) {
        SCOPED_TRACE(kFrameworkSettings[i].first);
        EXPECT_EQ(values[i].Value, 100 + i);
        EXPECT_EQ(values[i].Default, kFrameworkSettings[i].second);
        EXPECT_EQ(values[i].Found, 1);
    }
}

// What one stored value reads as. Only a missing value falls back to its
// default; every other value that is not a number fails the whole table.
TEST_F(SettingsTest, StoredValueReadsAsANumberOrFailsTheTable) {
    // The cases fix the conversion rules. A REG_DWORD needs at least 4 bytes and uses the first
    // four; binary data of 1, 2 or 4 bytes is read low byte first, so {0x01, 0x02} gives 0x0201,
    // while 0 or 6 bytes fail. Strings, big-endian dwords and qwords are refused whatever they
    // contain.
    struct Case {
        const char *name;
        std::optional<uint32_t> type;  // unset: the value does not exist
        Bytes data;
        NTSTATUS status;
        // A failing case expects 0 here and not the default of 5000, so a bad value cannot be
        // mistaken for a missing one.
        ULONG value;
        UCHAR found;
    } cases[] = {
        {"missing", std::nullopt, {}, STATUS_SUCCESS, 5000, 0},
        {"dword equal to the default", REG_DWORD, Dword(5000), STATUS_SUCCESS, 5000, 1},
        {"dword", REG_DWORD, Dword(0x12345678), STATUS_SUCCESS, 0x12345678, 1},
        {"dword of 8 bytes", REG_DWORD, {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD}, STATUS_SUCCESS, 0x12345678,
         1},
        {"dword of 2 bytes", REG_DWORD, {0x88, 0x13}, STATUS_UNSUCCESSFUL, 0, 0},
        {"dword of 0 bytes", REG_DWORD, {}, STATUS_UNSUCCESSFUL, 0, 0},
        {"binary of 0 bytes", REG_BINARY, {}, STATUS_UNSUCCESSFUL, 0, 0},
        {"binary of 1 byte", REG_BINARY, {0xE8}, STATUS_SUCCESS, 0xE8, 1},
        {"binary of 2 bytes", REG_BINARY, {0x01, 0x02}, STATUS_SUCCESS, 0x0201, 1},
        {"binary of 4 bytes", REG_BINARY, {0x01, 0x02, 0x03, 0x84}, STATUS_SUCCESS, 0x84030201, 1},
        {"binary of 6 bytes", REG_BINARY, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, STATUS_UNSUCCESSFUL, 0, 0},
        {"binary too long for the query", REG_BINARY, Bytes(200, 0x11), STATUS_BUFFER_OVERFLOW, 0, 0},
        {"string", REG_SZ, Wide(std::u16string(u"5000", 5)), STATUS_UNSUCCESSFUL, 0, 0},
        {"big-endian dword", REG_DWORD_BIG_ENDIAN, {0, 0, 0x13, 0x88}, STATUS_UNSUCCESSFUL, 0, 0},
        {"qword", REG_QWORD, {0x88, 0x13, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, 0, 0},
    };
    const size_t slot = VORNUSB_FW_SETTING_SS_IDLE_DETECTION_INTERVAL;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case stored; otherwise the case without a type would read an
        // old value.
        reg().DeleteValue(driverKey, "SSIdleDetectionInterval");
        if (c.type) Set("SSIdleDetectionInterval", *c.type, c.data);
        ASSERT_EQ(ReadFramework(), c.status);
        ASSERT_NE(values, nullptr);  // also after a failure: the caller frees it
        EXPECT_EQ(values[slot].Value, c.value);
        EXPECT_EQ(values[slot].Found, c.found);
        // The default is in place even when the value itself could not be read.
        EXPECT_EQ(values[slot].Default, 5000u);
        // The entry after it is read only when this one was.
        EXPECT_EQ(values[slot + 1].Default, NT_SUCCESS(c.status) ? 1u : 0u);
    }
}

TEST_F(SettingsTest, FailureAtAnEntryKeepsTheEntriesBeforeIt) {
    Set("MCPCOperationalLink", REG_DWORD, Dword(3));
    Set("EnableCR3329", REG_BINARY, {0x01});
    Set("EnableSelectiveSuspend", REG_SZ, Wide(std::u16string(u"1", 2)));  // entry 5
    ASSERT_EQ(ReadFramework(), STATUS_UNSUCCESSFUL);
    ASSERT_NE(values, nullptr);
    // Entries 0 and 3 come from stored values, 3 as a dword and 1 as a single binary byte. Entries
    // 1, 2 and 4 are missing and take their default of 0, so their Found stays 0.
    const ULONG expected[5] = {3, 0, 0, 1, 0};
    const UCHAR found[5] = {1, 0, 0, 1, 0};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(kFrameworkSettings[i].first);
        EXPECT_EQ(values[i].Value, expected[i]);
        EXPECT_EQ(values[i].Found, found[i]);
        EXPECT_EQ(values[i].Default, kFrameworkSettings[i].second);
    }
    // Starts at 5, so the failing string entry is covered along with those never reached.
    for (size_t i = 5; i < kFrameworkSettings.size(); ++i) EXPECT_EQ(values[i].Found, 0);
}

// Any failure but a missing value fails the table with its own status; a key
// that cannot be opened leaves no array.
TEST_F(SettingsTest, RegistryFailuresFailTheTableWithTheirStatus) {
    struct Case {
        const char *name;
        RegFault fault;
        bool arrayLeft;
    } cases[] = {
        {"query refused", {RegOp::Query, "", std::string("RemovableChildren"), STATUS_ACCESS_DENIED}, true},
        {"query fails", {RegOp::Query, "", std::string("MCPCOperationalLink"), STATUS_INSUFFICIENT_RESOURCES}, true},
        {"key cannot be opened", {RegOp::Open, "", std::nullopt, STATUS_ACCESS_DENIED}, false},
    };
    // Each case is copied because the fault's key is the driver key, whose name is known once
    // SetUp has run.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.fault.key = driverKey;
        reg().InjectFault(c.fault);
        EXPECT_EQ(ReadFramework(), c.fault.status);
        EXPECT_EQ(values != nullptr, c.arrayLeft);
        // A fault left in place would also hit the next case's read.
        reg().ClearFaults();
    }
    // Covers the early exits too: a read that fails after opening the key still has to close it.
    EXPECT_EQ(reg().OpenHandles(), 0u);
}

TEST_F(SettingsTest, FailedCompanionLookupFailsEveryRegistryAccess) {
    // Both values exist, so the failures below come from the lookup and not from a missing value.
    Set("EnableCUSBDTimeout", REG_DWORD, Dword(500));
    Set("PublishedDeviceName", REG_SZ, Wide(std::u16string(u"tx47", 5)));
    companion().settings.failLookups = {"IoOpenDeviceRegistryKey"};

    EXPECT_EQ(ReadFramework(), STATUS_NOT_FOUND);
    EXPECT_EQ(values, nullptr);
    ULONG value = 7;
    EXPECT_EQ(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("EnableCUSBDTimeout"), &value),
              STATUS_NOT_FOUND);
    // On failure the dword reader leaves the caller's variable alone, unlike the string reader
    // below, which sets its pointer to null. A caller can therefore preload a default.
    EXPECT_EQ(value, 7u);
    const ULONG one = 1;
    EXPECT_EQ(VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("SavedInstanceNumber"), &one),
              STATUS_NOT_FOUND);
    EXPECT_FALSE(reg().GetValue(driverKey, "SavedInstanceNumber"));
    WCHAR *text = reinterpret_cast<WCHAR *>(uintptr_t(1));
    EXPECT_EQ(VORNUSB_ReadRegistryString(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("PublishedDeviceName"), &text),
              STATUS_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
}

TEST_F(SettingsTest, TableWithoutEntriesOrWithoutPoolLeavesNoArray) {
    EXPECT_EQ(VORNUSB_ReadSettingsTable(&values, VORNUSB_FrameworkSettings, 0, pdo), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(values, nullptr);
    // Refuses the next allocation with this tag, which is the settings array. The handle count
    // below checks that no key stays open after it.
    machine().PoolLedger().FailNth(1, kGeneralTag);
    EXPECT_EQ(ReadFramework(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(reg().OpenHandles(), 0u);
}

// The single-value reader and the writer work on the key type they are given.
TEST_F(SettingsTest, DwordReadAndWriteUseTheGivenKey) {
    const ULONG saved = 3;
    ASSERT_EQ(VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("SavedInstanceNumber"), &saved),
              STATUS_SUCCESS);
    const auto stored = reg().GetValue(driverKey, "SavedInstanceNumber");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, uint32_t(REG_DWORD));
    EXPECT_EQ(stored->data, Dword(3));

    ULONG value = 0;
    EXPECT_EQ(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("SavedInstanceNumber"), &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 3u);
    // The same name under the device key is not found, which proves that the key type selects the
    // key and that the reader does not fall back to the other one.
    EXPECT_EQ(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DEVICE, KM_WTEXT("SavedInstanceNumber"), &value),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // The reverse direction: a value written to the device key must not appear in the driver key.
    const ULONG other = 9;
    ASSERT_EQ(VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DEVICE, KM_WTEXT("Marker"), &other), STATUS_SUCCESS);
    EXPECT_EQ(reg().GetDword(deviceKey, "Marker"), 9u);
    EXPECT_FALSE(reg().GetValue(driverKey, "Marker"));

    // No value: the named value is deleted.
    ASSERT_EQ(VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("SavedInstanceNumber"), nullptr),
              STATUS_SUCCESS);
    EXPECT_FALSE(reg().GetValue(driverKey, "SavedInstanceNumber"));
    EXPECT_EQ(reg().OpenHandles(), 0u);
}

// The string reader trusts no length from the registry: data without a
// terminator, or of odd length, still gives a string that ends inside its
// own pool block.
TEST_F(SettingsTest, StringReaderAlwaysTerminatesInsideItsBuffer) {
    struct Case {
        const char *name;
        uint32_t type;
        Bytes data;
        NTSTATUS status;
        // Expected text up to the first terminator; the failing cases leave it empty and never
        // compare it.
        std::u16string text;
    } cases[] = {
        {"terminated", REG_SZ, Wide(std::u16string(u"COM5", 5)), STATUS_SUCCESS, u"COM5"},
        {"without terminator", REG_SZ, Wide(u"COM5"), STATUS_SUCCESS, u"COM5"},
        {"odd length", REG_SZ, Wide(u"COM5") + Bytes{'7'}, STATUS_SUCCESS, u"COM5"},
        {"one byte", REG_SZ, {'A'}, STATUS_SUCCESS, u""},
        {"empty", REG_SZ, {}, STATUS_SUCCESS, u""},
        {"expandable string", REG_EXPAND_SZ, Wide(std::u16string(u"COM5", 5)), STATUS_UNSUCCESSFUL, u""},
        {"dword", REG_DWORD, Dword(5), STATUS_UNSUCCESSFUL, u""},
        {"too long for the query", REG_SZ, Wide(std::u16string(300, u'x')), STATUS_BUFFER_OVERFLOW, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Set("PortName", c.type, c.data, deviceKey);
        // A non-null start makes the null check after a failure meaningful.
        WCHAR *text = reinterpret_cast<WCHAR *>(uintptr_t(1));
        ASSERT_EQ(VORNUSB_ReadRegistryString(pdo, PLUGPLAY_REGKEY_DEVICE, KM_WTEXT("PortName"), &text), c.status);
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        const sim::PoolBlock *block = machine().PoolLedger().Find(text);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->tag, kGeneralTag);
        // Room for the whole units in the data plus one terminator, in bytes. "COM5" and a stray
        // byte is 9 bytes: 9 / 2 + 1 = 5 units, so 10 bytes, and the odd byte is dropped. Data
        // that already ends in a terminator, 10 bytes, gets a block of 6 units and so ends in two.
        EXPECT_EQ(block->size, (c.data.size() / 2 + 1) * sizeof(WCHAR));
        EXPECT_EQ(std::u16string(text), c.text);  // reads up to the terminator
        // The last unit of the block is zero whatever the registry held, so reading the text
        // cannot run past the block.
        EXPECT_EQ(text[block->size / 2 - 1], 0);
        // The caller owns the string, and the fixture frees just the settings array, so each
        // successful case releases its own.
        ExFreePool(text);
    }
    WCHAR *text = nullptr;
    EXPECT_EQ(VORNUSB_ReadRegistryString(pdo, PLUGPLAY_REGKEY_DEVICE, KM_WTEXT("Missing"), &text),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(reg().OpenHandles(), 0u);
}

}  // namespace
