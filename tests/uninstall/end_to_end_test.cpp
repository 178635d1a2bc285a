// The whole uninstall on one simulated machine with an installed system:
// tx47bus driving the composite handset (of the development vendor 0000),
// its service, the driver files, the product's INF with its PNF, the
// product key as an older installer left it (no VID/PID values, so the
// record's list is in use and the program asks first), the uninstall entry,
// the install directory, the bus driver's undo record (written by its own
// fixes at device add, switched on in its driver key) and two network
// components of the product. The host-built program runs as a
// person would run it, through its entry; what is not the product's stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "companion.h"
#include "removal/removal_fixture.h"
#include "tx47bus/tx47bus_descriptor.h"
#include "usb/cdc_acm_model.h"
#include "usb/handset_model.h"
#include "usb/hub.h"
#include "win32/com.h"
#include "win32/netcfg.h"

namespace uninstall_test {
namespace {

const char kUserKey[] =
    "\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\"
    "Media Center";
const char kMediaCenter[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const char kService[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";
const char kInstallDir[] = "C:\\Program Files\\VORN\\TX47";
const char kProgram[] = "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe";
const WCHAR *const kProtocols[] = {u"vorn_tx47cr", nullptr};
const WCHAR *const kServices[] = {u"vorn_tx47svc", nullptr};

class EndToEndTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        saved_ = TX47ProductRecord;
        // A build of the product that installs network components lists them.
        TX47ProductRecord.NetComponents = kProtocols;
        TX47ProductRecord.NetComponents2 = kServices;
        win().Settings().dialogTemplates[102] = {1002, 1003, 1004};
        win().Settings().modulePath = kProgram;

        sim::InstallEntry entry;
        entry.ids = {u"USB\\VID_0000&PID_47B0"};
        entry.service = "tx47bus";
        entry.entry = TX47BUS_DriverEntry;
        entry.classGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
        entry.className = "USB";
        entry.description = "ek R47TX composite device";
        entry.driverKeyDwords = {{"VORN_TCPWindowSizeFix_MinValue", 65535},
                                 {"VORN_TcpWindowSize_Override", 64240},
                                 {"VORN_MCECIDFix", 6}};
        pnp->Install(entry);
        // The settings before the product, on a system whose TCP window the
        // fixes reach, with Media Center.
        machine().Get<sim::Companion>().settings.versionCode = 5;
        reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 8760);
        reg().SetDword(kUserKey, "EnableTelephonyNotifications", 1);
        reg().SetDword(kService, "UseTelephony", 1);
        reg().SetValue(kMediaCenter, "Ident", REG_SZ, Text(std::string("5.0") + '\0'));
        original_ = reg().Snapshot();
        usb_ = &machine().Get<sim::usb::UsbHost>();
        sim::usb::HandsetSettings handset;
        handset.vendorId = 0x0000;
        handset_ = usb_->Plug(std::make_shared<sim::usb::HandsetModel>(handset));
        // Another vendor's modem, with no driver of ours.
        other_ = usb_->Plug(std::make_shared<sim::usb::CdcAcmModel>());
        machine().RunUntilIdle();
        Installed();
    }
    void TearDown() override {
        TX47ProductRecord = saved_;
        for (auto *port : {handset_, other_})
            if (port && port->Connected()) usb_->Unplug(port);
        machine().RunUntilIdle();
        RemovalTest::TearDown();
    }

    void Installed() {
        handsetEnum_ = pnp->EnumKey(handset_->Node());
        handsetDriver_ = pnp->DriverKey(handset_->Node());
        otherEnum_ = pnp->EnumKey(other_->Node());
        reg().SetString(handsetDriver_, "InfPath", std::string("oem5.inf"));
        reg().SetString(handsetDriver_, "ProviderName", std::string("VORN"));
        reg().CreateKey(handsetDriver_ + "\\" + kMarker);
        Load(std::string(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"InstallPath"="C:\\Program Files\\VORN\\TX47"
"CreatedPath"="C:\\Program Files\\VORN"
"0000"="oem5.inf"
[Software\Microsoft\Windows\CurrentVersion\Uninstall\TX47]
"UninstallString"="C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe"
[System\CurrentControlSet\Services\tx47mdm]
"ImagePath"="\\SystemRoot\\System32\\drivers\\tx47mdm.sys"
[System\CurrentControlSet\Services\usbser]
"ImagePath"="\\SystemRoot\\System32\\drivers\\usbser.sys"
)"));
        OtherSoftware();
        for (const char *f : {"C:\\Windows\\system32\\drivers\\tx47bus.sys", "C:\\Windows\\system32\\drivers\\tx47mdm.sys",
                              "C:\\Windows\\inf\\oem5.inf", "C:\\Windows\\inf\\oem5.pnf", kProgram,
                              "C:\\Program Files\\VORN\\TX47\\readme.txt"})
            AddFile(f);
        net().AddComponent({sim::kNetClassProtocol, "vorn_tx47cr", "TX47 link protocol", "tx47np"});
        net().AddComponent({sim::kNetClassService, "vorn_tx47svc", "TX47 link service", ""});
        net().AddComponent({sim::kNetClassProtocol, "ms_tcpip", "Internet Protocol", "Tcpip"});
        // The fixes ran at the device add; the user changed one since.
        reg().SetDword(kService, "UseTelephony", 7);
        files_ = Files("C:");
        installed_ = reg().Snapshot();
    }
    int Run(const char *commandLine) {
        static CHAR line[256];
        strcpy(line, commandLine);
        return WinMain(nullptr, nullptr, line, SW_SHOW);
    }
    sim::NetworkConfiguration &net() { return machine().Get<sim::NetworkConfiguration>(); }
    sim::ComLibrary &com() { return machine().Get<sim::ComLibrary>(); }

    // Nothing of the product is left, the settings are back, and nothing
    // else changed.
    void ExpectRemoved() {
        // Removed through the real driver, which is gone with it.
        const auto &log = handset_->Node()->log;
        EXPECT_NE(std::find(log.begin(), log.end(), "REMOVE_DEVICE"), log.end());
        EXPECT_EQ(handset_->Node()->state, sim::DevNodeState::Removed);
        EXPECT_EQ(pnp->LoadedDriver("tx47bus"), nullptr);
        ASSERT_NE(other_->Node(), nullptr);
        EXPECT_TRUE(reg().KeyExists(otherEnum_));

        const std::string hklm = "\\Registry\\Machine\\";
        const std::string services = hklm + "System\\CurrentControlSet\\Services\\";
        for (const std::string &gone :
             {hklm + kProductKey, hklm + kUninstallKey + "\\TX47", services + "tx47bus", services + "tx47mdm",
              services + "tx47np", handsetEnum_.substr(0, handsetEnum_.rfind('\\')), handsetDriver_})
            EXPECT_FALSE(reg().KeyExists(gone)) << gone;
        EXPECT_FALSE(net().Installed("vorn_tx47cr"));
        EXPECT_FALSE(net().Installed("vorn_tx47svc"));
        EXPECT_TRUE(net().Installed("ms_tcpip"));

        EXPECT_EQ(reg().GetValue(kTcpParameters, "GlobalMaxTcpWindowSize")->data, Dword(8760));
        EXPECT_FALSE(reg().GetValue(kTcpParameters, "TcpWindowSize"));
        EXPECT_EQ(reg().GetValue(kUserKey, "EnableTelephonyNotifications")->data, Dword(1));
        EXPECT_EQ(reg().GetDword(kService, "UseTelephony"), 7u);

        const std::vector<std::string> productPlaces = {
            hklm + kProductKey,
            hklm + kUninstallKey + "\\TX47",
            services + "tx47bus",
            services + "tx47mdm",
            services + "tx47np",
            handsetEnum_.substr(0, handsetEnum_.rfind('\\')),
            handsetDriver_,
            std::string(sim::NetworkConfiguration::kRoot) + "\\{4D36E975-E325-11CE-BFC1-08002BE10318}\\{C0A1F001",
            std::string(sim::NetworkConfiguration::kRoot) + "\\{4D36E974-E325-11CE-BFC1-08002BE10318}\\{C0A1F002",
            std::string(kTcpParameters) + "\\GlobalMaxTcpWindowSize",
            std::string(kTcpParameters) + "\\TcpWindowSize",
            std::string(kUserKey) + "\\EnableTelephonyNotifications",
            hklm + "System\\CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations",
        };
        ExpectChangedOnlyAt(installed_, productPlaces);
        ExpectUnchangedAt(original_, {kTcpParameters, kUserKey});
        ExpectFilesGone(files_, {"C:\\Program Files\\VORN\\TX47\\readme.txt", "C:\\Windows\\inf\\oem5.inf",
                                 "C:\\Windows\\inf\\oem5.pnf", "C:\\Windows\\system32\\drivers\\tx47bus.sys",
                                 "C:\\Windows\\system32\\drivers\\tx47mdm.sys"});
        EXPECT_EQ(PendingDeletions(), (std::vector<std::string>{std::string("\\??\\") + kProgram,
                                                                std::string("\\??\\") + kInstallDir,
                                                                "\\??\\C:\\Program Files\\VORN"}));
        EXPECT_EQ(com().InitializedHere(), 0);
        EXPECT_EQ(com().LiveObjects(), 0u);
        EXPECT_EQ(net().LockHolder(), "");
    }

    ProductRecord saved_;
    sim::usb::UsbHost *usb_ = nullptr;
    sim::usb::UsbPort *handset_ = nullptr, *other_ = nullptr;
    std::string handsetEnum_, handsetDriver_, otherEnum_;
    sim::RegistrySnapshot original_, installed_;
    std::set<std::string> files_;
};

TEST_F(EndToEndTest, APersonRunsItConfirmsStartsRetriesForTheLockAndEverythingOfTheProductGoes) {
    ASSERT_EQ(handset_->Node()->state, sim::DevNodeState::Started);
    net().HoldLock("Network Connections", 1);
    win().AnswerMessageBox(IDOK);     // the confirmation
    win().ScriptDialog({{sim::DialogStep::Click, 1003}});
    win().AnswerMessageBox(IDRETRY);  // the lock box
    win().AnswerMessageBox(IDOK);     // the result

    EXPECT_EQ(Run(""), UNINSTALL_RESULT_REBOOT_NEEDED);

    const auto &boxes = win().MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, TX47ProductRecord.ConfirmText);
    EXPECT_EQ(boxes[0].type, UINT(MB_OKCANCEL | MB_ICONWARNING));
    EXPECT_EQ(boxes[1].text, std::string("Please close the following application and click 'Retry' to uninstall or "
                                         "click 'Cancel' to skip uninstallation:\nNetwork Connections"));
    EXPECT_EQ(boxes[1].type, UINT(MB_RETRYCANCEL));
    EXPECT_EQ(boxes[2].text, TX47ProductRecord.SuccessText);
    EXPECT_EQ(boxes[2].caption, TX47ProductRecord.SuccessCaption);
    EXPECT_EQ(boxes[2].type, UINT(MB_OK | MB_ICONINFORMATION));
    const auto &ui = win().UiLog();
    EXPECT_NE(std::find(ui.begin(), ui.end(), "text 1002: Uninstalling..."), ui.end());
    EXPECT_EQ(ui.back(), "end: 0");
    EXPECT_EQ(win().RebootPrompts(), 1);
    ExpectRemoved();
}

TEST_F(EndToEndTest, AQuietRunAsksNothingAndLeavesTheSame) {
    EXPECT_EQ(Run("-quiet"), UNINSTALL_RESULT_REBOOT_NEEDED);
    EXPECT_TRUE(win().MessageBoxes().empty());
    EXPECT_TRUE(win().UiLog().empty());
    EXPECT_EQ(win().RebootPrompts(), 0);
    ExpectRemoved();
}

TEST_F(EndToEndTest, ASecondRunFindsNothingToRemoveAndChangesNothing) {
    ASSERT_EQ(Run("-quiet"), UNINSTALL_RESULT_REBOOT_NEEDED);
    sim::RegistrySnapshot afterFirst = reg().Snapshot();
    std::set<std::string> filesAfterFirst = Files("C:");
    const size_t renames = win().PendingRenames().size();
    const size_t calls = net().Calls().size();

    // No product key: the record's list is in use, so the program asks
    // first; it then removes nothing and says it is done.
    win().AnswerMessageBox(IDOK);
    win().ScriptDialog({{sim::DialogStep::Click, 1003}});
    win().AnswerMessageBox(IDOK);
    EXPECT_EQ(Run(""), UNINSTALL_RESULT_REBOOT_NEEDED);
    ASSERT_EQ(win().MessageBoxes().size(), 2u);
    EXPECT_EQ(win().MessageBoxes()[0].text, TX47ProductRecord.ConfirmText);
    EXPECT_EQ(win().MessageBoxes()[1].text, TX47ProductRecord.SuccessText);

    EXPECT_EQ(sim::Registry::Diff(afterFirst, reg().Snapshot()), std::vector<std::string>{});
    EXPECT_EQ(Files("C:"), filesAfterFirst);
    EXPECT_EQ(win().PendingRenames().size(), renames);
    // Each list stops at its first id, which is no longer installed.
    std::vector<std::string> searched;
    for (size_t i = calls; i < net().Calls().size(); ++i)
        if (net().Calls()[i].rfind("FindComponent ", 0) == 0) searched.push_back(net().Calls()[i].substr(14));
    EXPECT_EQ(searched, (std::vector<std::string>{"vorn_tx47cr", "vorn_tx47svc"}));
    EXPECT_TRUE(net().Installed("ms_tcpip"));
    EXPECT_EQ(com().InitializedHere(), 0);
    EXPECT_EQ(com().LiveObjects(), 0u);
}

}  // namespace
}  // namespace uninstall_test
