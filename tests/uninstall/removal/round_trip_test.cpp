// One installation on one simulated machine, removed by the uninstaller as
// a quiet run would: tx47bus drives the handset, its undo record is written
// the way the bus driver writes it, the product key, uninstall entry,
// service, INF, driver and install files are in place; the run disables and
// removes the device through tx47bus, restores every recorded setting, and
// leaves the registry and the files changed only where the product was.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "removal/removal_fixture.h"
#include "tx47bus/tx47bus_descriptor.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace uninstall_test {
namespace {

const char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";
const char kUserKey[] =
    "\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\"
    "Media Center";
const char kService[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";

class RoundTripTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        sim::InstallEntry entry;
        entry.ids = {u"USB\\VID_1234&PID_47B0"};
        entry.service = "tx47bus";
        entry.entry = TX47BUS_DriverEntry;
        GUID usb = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
        entry.classGuid = usb;
        entry.className = "USB";
        entry.description = "ek R47TX composite device";
        pnp->Install(entry);
        usb_ = &machine().Get<sim::usb::UsbHost>();
        port_ = usb_->Plug(std::make_shared<sim::usb::HandsetModel>());
        machine().RunUntilIdle();
    }
    void TearDown() override {
        if (port_ && port_->Connected()) usb_->Unplug(port_);
        machine().RunUntilIdle();
        RemovalTest::TearDown();
    }

    // What the installer and the bus driver's fixes left.
    void Installed() {
        const std::string driverKey = pnp->DriverKey(port_->Node());
        const std::string relative = driverKey.substr(strlen(kHklm));
        reg().SetString(driverKey, "InfPath", std::string("oem5.inf"));
        reg().SetString(driverKey, "ProviderName", std::string("VORN"));
        reg().CreateKey(driverKey + "\\" + kMarker);
        Load(std::string(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"InstallPath"="C:\\Program Files\\VORN\\TX47"
"CreatedPath"="C:\\Program Files\\VORN"
"0000"="oem5.inf"
"VIDPID0000"="1234/47B0"
[Software\Microsoft\Windows\CurrentVersion\Uninstall\TX47]
"UninstallString"="C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe"
[Software\Microsoft\Windows\CurrentVersion\Uninstall\Other]
"UninstallString"="C:\\Other\\uninstall.exe"
[System\CurrentControlSet\Control\UsbFlags]
"IgnoreHWSerNum123447B0"=hex:01
"IgnoreHWSerNum0BDA8153"=hex:01
[SOFTWARE\Microsoft\Windows\CurrentVersion]
"ProgramFilesDir"="C:\\Program Files"
[SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce]
[System\CurrentControlSet\Control\Session Manager]
)"));
        win().Settings().modulePath = "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe";
        for (const char *f : {"C:\\Windows\\system32\\drivers\\tx47bus.sys", "C:\\Windows\\system32\\drivers\\tx47mdm.sys",
                              "C:\\Windows\\inf\\oem5.inf", "C:\\Windows\\inf\\oem5.pnf",
                              "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe",
                              "C:\\Program Files\\VORN\\TX47\\readme.txt", "C:\\Windows\\system32\\drivers\\usbser.sys",
                              "C:\\Windows\\inf\\oem6.inf", "C:\\Other\\uninstall.exe"})
            AddFile(f);
        // The fixes' settings and their undo record: what the settings held
        // before, then what the fixes wrote.
        reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 8760);
        reg().SetDword(kUserKey, "EnableTelephonyNotifications", 1);
        reg().SetDword(kService, "UseTelephony", 1);
        reg().SetDword(kTcpParameters, "Unrelated", 5);
        original_ = reg().Snapshot();
        Fix(relative, kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
        Fix(relative, kTcpParameters, "TcpWindowSize", 64240);
        Fix(relative, kUserKey, "EnableTelephonyNotifications", 0);
        Fix(relative, kService, "UseTelephony", 0);
        // The user changed one since: it keeps the user's value.
        reg().SetDword(kService, "UseTelephony", 7);
    }
    sim::usb::UsbHost *usb_ = nullptr;
    sim::usb::UsbPort *port_ = nullptr;
    sim::RegistrySnapshot original_;
};

TEST_F(RoundTripTest, TheDeviceGoesThroughTx47busAndOnlyTheProductLeavesTheMachine) {
    ASSERT_EQ(port_->Node()->state, sim::DevNodeState::Started);
    Installed();
    const std::string enumKey = pnp->EnumKey(port_->Node()), driverKey = pnp->DriverKey(port_->Node());
    std::set<std::string> filesBefore = Files("C:");
    sim::RegistrySnapshot installed = reg().Snapshot();

    EXPECT_EQ(RunUninstaller(&record_, nullptr, "-quiet -force_rebootprompt"), UNINSTALL_RESULT_REBOOT_NEEDED);
    EXPECT_EQ(win().RebootPrompts(), 1);

    // Through the real driver: the orderly removal, and no driver left on it.
    const auto &log = port_->Node()->log;
    EXPECT_NE(std::find(log.begin(), log.end(), "QUERY_REMOVE_DEVICE"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "REMOVE_DEVICE"), log.end());
    EXPECT_EQ(pnp->LoadedDriver("tx47bus"), nullptr);

    // Every setting as it was before the fixes, byte for byte, but the one
    // the user changed.
    EXPECT_EQ(reg().GetValue(kTcpParameters, "GlobalMaxTcpWindowSize")->data, Dword(8760));
    EXPECT_FALSE(reg().GetValue(kTcpParameters, "TcpWindowSize"));
    EXPECT_EQ(reg().GetValue(kUserKey, "EnableTelephonyNotifications")->data, Dword(1));
    EXPECT_EQ(reg().GetDword(kService, "UseTelephony"), 7u);

    for (const std::string &gone : {std::string(kHklm) + kProductKey, std::string(kHklm) + kUninstallKey + "\\TX47",
                                    std::string(kHklm) + "System\\CurrentControlSet\\Services\\tx47bus", enumKey,
                                    driverKey})
        EXPECT_FALSE(reg().KeyExists(gone)) << gone;
    EXPECT_TRUE(reg().KeyExists(std::string(kHklm) + kUninstallKey + "\\Other"));
    EXPECT_FALSE(reg().GetValue(std::string(kHklm) + "System\\CurrentControlSet\\Control\\UsbFlags",
                                "IgnoreHWSerNum123447B0"));

    // The registry changed only where the product was.
    const std::string hklm = "\\Registry\\Machine\\";
    const std::vector<std::string> productPlaces = {
        hklm + "Software\\VORN\\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}",
        hklm + "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TX47",
        hklm + "System\\CurrentControlSet\\Services\\tx47bus",
        enumKey.substr(0, enumKey.rfind('\\')),
        driverKey,
        hklm + "System\\CurrentControlSet\\Control\\UsbFlags\\IgnoreHWSerNum123447B0",
        std::string(kTcpParameters) + "\\GlobalMaxTcpWindowSize",
        std::string(kTcpParameters) + "\\TcpWindowSize",
        std::string(kUserKey) + "\\EnableTelephonyNotifications",
        hklm + "System\\CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations",
    };
    ExpectChangedOnlyAt(installed, productPlaces);
    // Against the state before the fixes, only the product's own keys and
    // the restart list differ: the settings are back.
    ExpectUnchangedAt(original_, {kTcpParameters, kUserKey});

    // Files: the product's are gone or wait for the restart; nothing else moved.
    ExpectFilesGone(filesBefore, {"C:\\Program Files\\VORN\\TX47\\readme.txt", "C:\\Windows\\inf\\oem5.inf",
                                  "C:\\Windows\\inf\\oem5.pnf", "C:\\Windows\\system32\\drivers\\tx47bus.sys",
                                  "C:\\Windows\\system32\\drivers\\tx47mdm.sys"});
    EXPECT_EQ(PendingDeletions(), (std::vector<std::string>{"\\??\\C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe",
                                                            "\\??\\C:\\Program Files\\VORN\\TX47",
                                                            "\\??\\C:\\Program Files\\VORN"}));
}

}  // namespace
}  // namespace uninstall_test
