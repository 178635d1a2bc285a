// Discovery on the Windows 95 family over an Enum-tree fixture: the keys,
// driver keys, INF files and "OEM Name" values it finds.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery_fixture.h"

namespace uninstall_test {
namespace {

using Strings = std::vector<std::string>;

const char kOemName[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";

class Win9xSearchTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        record_.DriverFiles = nullptr;
    }
    static Strings Sorted(Strings s) {
        std::sort(s.begin(), s.end());
        return s;
    }
};

TEST_F(Win9xSearchTest, DevicesByIdUnderTheirEnumeratorRootAndSw) {
    Load(R"(
[Enum\tx47CR\MODEM\0000]
"Driver"="Modem\0001"
[Enum\tx47CR\DIAG\0000]
"Driver"="Ports\0002"
[Enum\Root\tx47CR\0000]
"Driver"="Ports\0003"
[Enum\SW\tx47CR\0000]
"Driver"="Ports\0004"
[Enum\SW\other\0000]
"Driver"="Ports\0009"
)");
    Collect(kWin98se);
    EXPECT_EQ(List(context_.KeyList), (Strings{"System\\CurrentControlSet\\Services\\Class\\Modem\\0001",
                                               "System\\CurrentControlSet\\Services\\Class\\Ports\\0002",
                                               "System\\CurrentControlSet\\Services\\Class\\Ports\\0003",
                                               "System\\CurrentControlSet\\Services\\Class\\Ports\\0004",
                                               "Enum\\SW\\tx47CR", "Enum\\Root\\tx47CR", "Enum\\tx47CR"}));
    EXPECT_EQ(List(context_.DriverKeyList), (Strings{"Ports\\0004", "Ports\\0003", "Ports\\0002", "Modem\\0001"}));
    EXPECT_EQ(List(context_.FileList), Strings{});
}

TEST_F(Win9xSearchTest, DevicesByVidPidAnywhereInTheEnumTree) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"VIDPID0000"="12ab/5678"
"VIDPID0001"="0bda"
"VIDPID0002"="0000"
[Enum\USB\VID_12AB&PID_5678&MI_00\5&1]
"Driver"="Modem\0001"
[Enum\USB\VID_12AB&PID_9999\5&2]
"Driver"="Modem\0002"
[Enum\USB\VID_12AB\5&3]
"Driver"="Modem\0003"
[Enum\BTH\VID_0BDA&PID_0042\7&1]
"Driver"="Modem\0004"
[Enum\USB\VID_0BDA\5&5]
"Driver"="Modem\0005"
[Enum\USB\VID_0000&PID_0042\5&6]
"Driver"="Modem\0006"
[Enum\USB\VID_12ABC&PID_5678\5&7]
"Driver"="Modem\0007"
[Enum\USB\ROOT_HUB\5&8]
"Driver"="USB\0000"
)");
    Collect(kWin98se);
    EXPECT_EQ(Sorted(List(context_.DriverKeyList)),
              (Strings{"Modem\\0001", "Modem\\0004", "Modem\\0005", "Modem\\0006"}));
    Strings keys = List(context_.KeyList);
    for (const char *k : {"Enum\\USB\\VID_12AB&PID_5678&MI_00", "Enum\\BTH\\VID_0BDA&PID_0042", "Enum\\USB\\VID_0BDA",
                          "Enum\\USB\\VID_0000&PID_0042"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    for (const char *k : {"Enum\\USB\\VID_12AB&PID_9999", "Enum\\USB\\VID_12AB", "Enum\\USB\\VID_12ABC&PID_5678"})
        EXPECT_EQ(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
}

TEST_F(Win9xSearchTest, DriverKeysAndTheirInfFiles) {
    Load(R"(
[Enum\Root\tx47CR\0000]
"Driver"="Modem\0001"
[Enum\Root\tx47CR\0001]
"Driver"="Modem\0002"
[Enum\Root\tx47CR\0002]
"Driver"="Modem\0003"
[Enum\Root\tx47CR\0003]
"Driver"="Modem\0004"
[Enum\Root\tx47CR\0004]
"Driver"="Modem"
[Enum\Root\tx47CR\0005]
"Driver"="Modem\0001\.."
[Enum\Root\tx47CR\0006]
"Driver"="Modem\0005"
[System\CurrentControlSet\Services\Class\Modem\0001]
"ProviderName"="Microsoft"
"InfPath"="TX47MDM.INF"
[System\CurrentControlSet\Services\Class\Modem\0001\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
[System\CurrentControlSet\Services\Class\Modem\0002]
"ProviderName"="Microsoft"
"InfPath"="MDMGEN.INF"
[System\CurrentControlSet\Services\Class\Modem\0003]
"ProviderName"="VORN"
"InfPath"="tx47diag.inf"
[System\CurrentControlSet\Services\Class\Modem\0004]
"InfPath"="nameless.inf"
[System\CurrentControlSet\Services\Class\Modem\0005]
"ProviderName"="VORN"
"InfPath"="..\..\win.ini"
)");
    Collect(kWin98se);
    // Every driver key goes; only the product's drivers take their INF.
    EXPECT_EQ(Sorted(List(context_.DriverKeyList)),
              (Strings{"Modem\\0001", "Modem\\0002", "Modem\\0003", "Modem\\0004", "Modem\\0005"}));
    EXPECT_EQ(List(context_.FileList),
              (Strings{"C:\\Windows\\inf\\other\\tx47diag.inf", "C:\\Windows\\inf\\other\\TX47MDM.INF"}));
    Strings keys = List(context_.KeyList);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "System\\CurrentControlSet\\Services\\Class\\Modem\\0002"),
              keys.end());
    // A Driver value naming a class key itself never puts it on the list.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "System\\CurrentControlSet\\Services\\Class\\Modem"), keys.end());
}

TEST_F(Win9xSearchTest, BusDevicesByHardwareIdAndUsbStorageOnlyOnMe) {
    Load(R"(
[Enum\PCI\VEN_1234&DEV_0001\000800]
"HardwareId"="PCI\VEN_1234&DEV_0001,tx47CR_PCI"
"Driver"="Net\0001"
[Enum\PCI\VEN_8086&DEV_1234\000800]
"HardwareId"="PCI\VEN_8086&DEV_1234"
"Driver"="Net\0002"
[Enum\VORNQXA\PORT\0000]
"HardwareId"="VORNQXA\tx47CR_PORT"
"Driver"="Ports\0003"
[Enum\USBSTOR\DISK\0000]
"HardwareId"="USBSTOR\tx47CR_DISK"
"Driver"="DiskDrive\0004"
)");
    Collect(kWin98se);
    Strings keys = List(context_.KeyList);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "Enum\\PCI\\VEN_1234&DEV_0001"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "Enum\\VORNQXA\\PORT"), keys.end());
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "Enum\\PCI\\VEN_8086&DEV_1234"), keys.end());
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "Enum\\USBSTOR\\DISK"), keys.end());
    EXPECT_EQ(Sorted(List(context_.DriverKeyList)), (Strings{"Net\\0001", "Ports\\0003"}));

    FreeUninstallLists(&context_);
    Collect(kWinMe);
    keys = List(context_.KeyList);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "Enum\\USBSTOR\\DISK"), keys.end());
    EXPECT_EQ(Sorted(List(context_.DriverKeyList)), (Strings{"DiskDrive\\0004", "Net\\0001", "Ports\\0003"}));
}

TEST_F(Win9xSearchTest, OemNameValuesOfTheProductsInfFiles) {
    std::string key = std::string(kHklm) + kOemName;
    reg().SetString(key, "TX47MDM.INF", std::string("OEM0.INF"));
    reg().SetString(key, "mdmgen.inf", std::string("OEM1.INF"));
    reg().SetString(key, "vorn_tx47bus.inf", std::string("OEM2.INF"));
    Collect(kWinMe);
    EXPECT_EQ(Values(context_.ValueList), (std::vector<std::pair<std::string, std::string>>{
                                              {kOemName, "vorn_tx47bus.inf"}, {kOemName, "tx47mdm.inf"}}));
    // The NT family reads no such values.
    FreeUninstallLists(&context_);
    Collect(kSeven64);
    EXPECT_EQ(Values(context_.ValueList).size(), 0u);
}

}  // namespace
}  // namespace uninstall_test
