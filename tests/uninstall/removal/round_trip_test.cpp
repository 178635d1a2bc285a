// One installation on one simulated machine, removed by the uninstaller as
// a quiet run would: tx47bus drives the handset with the fixes its INF
// switches on, so its own device add changes the system settings and
// writes the undo record; the product key, uninstall entry, service, INF,
// driver and install files are in place; the run disables and removes the
// devices through the real drivers, puts every recorded setting back as it
// was, keeps what the user changed since, and leaves the registry and the
// files changed only where the product was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "companion.h"
#include "removal/removal_fixture.h"
#include "sim/io_manager.h"
#include "tests/e2e/support/handset_install.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace uninstall_test {
namespace {

using sim::RegValue;

const char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";
const char kMstcp[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
const char kMediaCenter[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const char kService[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";
const char kUsers[] = "\\Registry\\User\\";
const char kBelowUser[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const char kSid[] = "S-1-5-21-1004336348-1177238915-682003330-";
const char kNotifications[] = "EnableTelephonyNotifications";
const char kConfigFlagsValue[] = "ConfigFlags";
constexpr uint32_t kConfigFlagDisabled = 0x00000001;  // CONFIGFLAG_DISABLED

std::string UserKey(const std::string &hive) { return kUsers + hive + kBelowUser; }

// UTF-16 text as the registry holds it, with its terminator unless told otherwise.
std::vector<uint8_t> Wide(const std::string &text, bool terminated = true) {
    std::vector<uint8_t> out = Text(text);
    if (terminated) out.insert(out.end(), {0, 0});
    return out;
}
RegValue DwordValue(uint32_t v) { return {REG_DWORD, Dword(v)}; }

// One setting the fixes may reach, as the machine holds it before the
// handset is first plugged, and what becomes of it.
struct Setting {
    std::string key, value;
    std::optional<RegValue> before;  // none: no value
    bool fixed;                      // the driver changes and records it
    // The user's own change after the install: the uninstaller keeps it.
    std::optional<RegValue> userAfter = std::nullopt;
};

struct RoundTripCase {
    const char *name;
    ULONG versionCode;  // the companion library's system version code
    uint32_t minimum, override_, callerId;
    std::vector<Setting> settings;
    // User hives without Media Center's key: none is made there.
    std::vector<std::string> hivesWithoutMediaCenter = {};
};
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

// The three function drivers on the bus's children.
const handset::Function *const kFunctions[] = {&handset::kModem, &handset::kDiagnostic, &handset::kHighSpeed};

// The PnP requests that reach the top of each stack of the product, in the
// order they arrive over the whole machine: "<device> <request>", the
// device being "bus" or the child's interface ("Mi_00").
std::vector<std::string> pnpTrail;
std::map<PDRIVER_OBJECT, PDRIVER_DISPATCH> realPnpDispatch;

std::string DeviceLabel(PDEVICE_OBJECT device) {
    auto &io = sim::CurrentMachine().Get<sim::IoManager>();
    const std::string instance = sim::Registry::Narrow(io.InstancePath(io.BottomOfStack(device)));
    const size_t mi = sim::Win32::Upper(instance).find("&MI_");
    return mi == std::string::npos ? "bus" : "Mi_" + instance.substr(mi + 4, 2);
}

// The requests that start, stop or end a stack; queries are left out.
const char *StateRequest(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE: return "START_DEVICE";
    case IRP_MN_STOP_DEVICE: return "STOP_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE_DEVICE";
    case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
    case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
    default: return nullptr;
    }
}

NTSTATUS TracePnp(PDEVICE_OBJECT device, PIRP irp) {
    const char *request = StateRequest(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
    if (request && device->AttachedDevice == nullptr) pnpTrail.push_back(DeviceLabel(device) + " " + request);
    return realPnpDispatch.at(device->DriverObject)(device, irp);
}

// Hooked into every driver of the product as it loads.
void TraceDriver(PDRIVER_OBJECT driver) {
    realPnpDispatch[driver] = driver->MajorFunction[IRP_MJ_PNP];
    driver->MajorFunction[IRP_MJ_PNP] = TracePnp;
}

class RoundTripTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        pnpTrail.clear();
        realPnpDispatch.clear();
        usb_ = &machine().Get<sim::usb::UsbHost>();
        // What the system has before the product: the USB class, the
        // network keys the fixes look at, Media Center, another program.
        reg().SetString(std::string(kHklm) + "System\\CurrentControlSet\\Control\\Class\\" + kUsbClass, "Class",
                        std::string("USB"));
        reg().CreateKey(kTcpParameters);
        reg().CreateKey(kMstcp);
        // As Windows' absolute-path write does, so a fix that wrote where
        // there is no key would show.
        reg().Settings().writeCreatesKey = true;
        reg().SetDword(kTcpParameters, "Unrelated", 5);
        reg().SetValue(kMediaCenter, "Ident", REG_SZ, Wide("5.0"));
        reg().CreateKey(std::string(kHklm) + "Hardware\\DeviceMap\\SerialComm");
        OtherSoftware();
        // The host controller and its root hub are the machine's own.
        usb_->Boot();
    }
    void TearDown() override {
        if (port_ && port_->Connected()) usb_->Unplug(port_);
        machine().RunUntilIdle();
        RemovalTest::TearDown();
    }

    // The product's driver set as its INFs install it: tx47bus on the
    // handset with the fixes' switches in its driver key, and, when asked,
    // the three function drivers on the bus's children.
    void InstallDrivers(const RoundTripCase &c, bool withFunctionDrivers) {
        machine().Get<sim::Companion>().settings.versionCode = c.versionCode;
        handset::Install install;
        install.modem = install.serialPorts = withFunctionDrivers;
        install.busDescription = "ek R47TX composite device";
        install.busInUsbClass = true;
        install.busDriverKeyDwords = {{"VORN_TCPWindowSizeFix_MinValue", c.minimum},
                                      {"VORN_TcpWindowSize_Override", c.override_},
                                      {"VORN_MCECIDFix", c.callerId}};
        install.afterEntry = TraceDriver;
        handset::InstallDrivers(machine(), install);
    }
    void Preset(const RoundTripCase &c) {
        for (const std::string &hive : c.hivesWithoutMediaCenter)
            reg().CreateKey(kUsers + hive + "\\Software\\Microsoft");
        for (const Setting &s : c.settings) {
            reg().CreateKey(s.key);
            if (s.before) reg().SetValue(s.key, s.value, s.before->type, s.before->data);
        }
    }
    void PlugHandset() {
        port_ = usb_->Plug(std::make_shared<sim::usb::HandsetModel>());
        machine().RunUntilIdle();
    }
    // What the installer left besides the drivers.
    void Installed() {
        const std::string driverKey = pnp->DriverKey(port_->Node());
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
[System\CurrentControlSet\Control\UsbFlags]
"IgnoreHWSerNum123447B0"=hex:01
)"));
        win().Settings().modulePath = "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe";
        for (const char *f : {"C:\\Windows\\system32\\drivers\\tx47bus.sys", "C:\\Windows\\system32\\drivers\\tx47mdm.sys",
                              "C:\\Windows\\inf\\oem5.inf", "C:\\Windows\\inf\\oem5.pnf",
                              "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe",
                              "C:\\Program Files\\VORN\\TX47\\readme.txt"})
            AddFile(f);
    }

    // The record the driver wrote: every fixed setting under its name, and
    // its old value exactly as the setting held it.
    void ExpectRecorded(const RoundTripCase &c, const std::string &driverKey) {
        std::set<std::string> expected;
        for (const Setting &s : c.settings) {
            if (!s.fixed) continue;
            const std::string name = s.key + "\\" + s.value;
            expected.insert(name);
            EXPECT_EQ(reg().GetValue(driverKey + "\\SystemUpdates_OriginalValues", name), s.before) << name;
            EXPECT_NE(reg().GetValue(s.key, s.value), s.before) << name;
        }
        auto names = reg().ValueNames(driverKey + "\\SystemUpdates_NewValues");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    }

    // The product's places in the registry: what the removal may change.
    std::vector<std::string> ProductPlaces(const std::string &enumKey, const std::string &driverKey) const {
        const std::string hklm = "\\Registry\\Machine\\";
        return {
            hklm + "Software\\VORN\\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}",
            hklm + "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TX47",
            hklm + "System\\CurrentControlSet\\Services\\tx47",
            hklm + "System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_47B0",
            enumKey.substr(0, enumKey.rfind('\\')),
            driverKey,
            hklm + "System\\CurrentControlSet\\Control\\UsbFlags\\IgnoreHWSerNum123447B0",
            hklm + "System\\CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations",
        };
    }

    // The removal of the product around the run: its keys and files gone,
    // the rest of the machine as it was.
    void ExpectProductGone(const std::string &enumKey, const std::string &driverKey,
                           const std::set<std::string> &filesBefore) {
        EXPECT_EQ(pnp->LoadedDriver("tx47bus"), nullptr);
        for (const std::string &gone : {std::string(kHklm) + kProductKey, std::string(kHklm) + kUninstallKey + "\\TX47",
                                        std::string(kHklm) + "System\\CurrentControlSet\\Services\\tx47bus", enumKey,
                                        driverKey})
            EXPECT_FALSE(reg().KeyExists(gone)) << gone;
        EXPECT_TRUE(reg().KeyExists(std::string(kHklm) + kUninstallKey + "\\Other"));
        const std::string usbFlags = std::string(kHklm) + "System\\CurrentControlSet\\Control\\UsbFlags";
        EXPECT_FALSE(reg().GetValue(usbFlags, "IgnoreHWSerNum123447B0"));
        EXPECT_TRUE(reg().GetValue(usbFlags, "IgnoreHWSerNum0BDA8153"));
        ExpectFilesGone(filesBefore, {"C:\\Program Files\\VORN\\TX47\\readme.txt", "C:\\Windows\\inf\\oem5.inf",
                                      "C:\\Windows\\inf\\oem5.pnf", "C:\\Windows\\system32\\drivers\\tx47bus.sys",
                                      "C:\\Windows\\system32\\drivers\\tx47mdm.sys"});
        EXPECT_EQ(PendingDeletions(),
                  (std::vector<std::string>{"\\??\\C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe",
                                            "\\??\\C:\\Program Files\\VORN\\TX47", "\\??\\C:\\Program Files\\VORN"}));
    }

    sim::usb::UsbHost *usb_ = nullptr;
    sim::usb::UsbPort *port_ = nullptr;
};

class RecordedSettingsTest : public RoundTripTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RecordedSettingsTest, ComeBackAsTheyWereAndOnlyTheProductLeavesTheMachine) {
    const RoundTripCase &c = GetParam();
    Preset(c);
    InstallDrivers(c, false);
    const sim::RegistrySnapshot beforePlug = reg().Snapshot();
    PlugHandset();
    ASSERT_EQ(port_->Node()->state, sim::DevNodeState::Started);
    const std::string enumKey = pnp->EnumKey(port_->Node()), driverKey = pnp->DriverKey(port_->Node());
    ExpectRecorded(c, driverKey);
    std::vector<std::string> childKeys;
    for (const sim::DevNode *child : port_->Node()->children) childKeys.push_back(pnp->EnumKey(child));
    ASSERT_FALSE(childKeys.empty());
    Installed();
    for (const Setting &s : c.settings)
        if (s.userAfter) reg().SetValue(s.key, s.value, s.userAfter->type, s.userAfter->data);
    const std::set<std::string> filesBefore = Files("C:");
    const sim::RegistrySnapshot installed = reg().Snapshot();

    EXPECT_EQ(RunUninstaller(&record_, nullptr, "-quiet -force_rebootprompt"), UNINSTALL_RESULT_REBOOT_NEEDED);
    EXPECT_EQ(win().RebootPrompts(), 1);

    // Disabled and removed through the real driver.
    const auto &log = port_->Node()->log;
    EXPECT_NE(std::find(log.begin(), log.end(), "QUERY_REMOVE_DEVICE"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "REMOVE_DEVICE"), log.end());

    // Every setting byte for byte as before the first plug, but those the
    // user changed since.
    std::vector<std::string> userPlaces;
    for (const Setting &s : c.settings) {
        SCOPED_TRACE(s.key + "\\" + s.value);
        const std::optional<RegValue> want = s.userAfter ? s.userAfter : s.before;
        EXPECT_EQ(reg().GetValue(s.key, s.value), want);
        if (s.userAfter) userPlaces.push_back(s.key + "\\" + s.value);
    }
    for (const std::string &hive : c.hivesWithoutMediaCenter) EXPECT_FALSE(reg().KeyExists(UserKey(hive))) << hive;

    // The run changed only the product's places; against the machine
    // before the product, nothing but the user's own changes differs.
    std::vector<std::string> places = ProductPlaces(enumKey, driverKey);
    std::vector<std::string> runPlaces = places;
    for (const Setting &s : c.settings)
        if (s.fixed) runPlaces.push_back(s.key + "\\" + s.value);
    ExpectChangedOnlyAt(installed, runPlaces);
    places.insert(places.end(), userPlaces.begin(), userPlaces.end());
    // The run deletes the product's key, not the vendor's key above it
    // that the installer made.
    places.push_back(std::string(kHklm) + "SOFTWARE\\VORN");
    ExpectChangedOnlyAt(beforePlug, places);
    ExpectProductGone(enumKey, driverKey, filesBefore);
    for (const std::string &key : childKeys) EXPECT_FALSE(reg().KeyExists(key)) << key;
}

const std::string kGlobal = "GlobalMaxTcpWindowSize";

INSTANTIATE_TEST_SUITE_P(
    ByFixAndSystem, RecordedSettingsTest,
    ::testing::Values(
        // The NT fixes over several user hives: a real user's value comes
        // back (a local or a directory account), one that had none loses
        // it, one in another form gets that form back; the class, default,
        // service and other loaded hives and a user without Media Center
        // are not touched; the user's later change of the service setting
        // and of the window size stays.
        RoundTripCase{"Nt5EveryFixOverSeveralHives",
                      5,
                      65535,
                      64240,
                      6,
                      {
                          {kTcpParameters, kGlobal, DwordValue(8760), true},
                          {kTcpParameters, "TcpWindowSize", std::nullopt, true, DwordValue(32768)},
                          {kService, "UseTelephony", DwordValue(1), true, DwordValue(7)},
                          {UserKey(std::string(kSid) + "1001"), kNotifications, DwordValue(1), true},
                          {UserKey(std::string(kSid) + "1002"), kNotifications, std::nullopt, true},
                          {UserKey(std::string(kSid) + "1003"), kNotifications, RegValue{REG_BINARY, {1, 0}}, true},
                          {UserKey("S-1-12-1-3456789012-1234567890-987654321-123456789"), kNotifications,
                           DwordValue(1), true},
                          {UserKey(std::string(kSid) + "1001_Classes"), kNotifications, DwordValue(1), false},
                          {UserKey("Template"), kNotifications, DwordValue(1), false},
                          {UserKey(".DEFAULT"), kNotifications, DwordValue(1), false},
                          {UserKey("S-1-5-18"), kNotifications, DwordValue(1), false},
                          {UserKey("S-1-5-19"), kNotifications, DwordValue(1), false},
                      },
                      {std::string(kSid) + "1004"}},
        // Values the driver cannot read as a number count as none for the
        // fix, yet are what the setting held: they come back verbatim.
        RoundTripCase{"Nt4UnreadableFormsComeBackVerbatim",
                      4,
                      65535,
                      0,
                      2,
                      {
                          {kTcpParameters, kGlobal, RegValue{REG_DWORD, {0xFF, 0xFF}}, true},
                          {UserKey(std::string(kSid) + "1001"), kNotifications,
                           RegValue{REG_MULTI_SZ, {'1', 0, 0, 0, 0, 0}}, true},
                          {UserKey(std::string(kSid) + "1002"), kNotifications, RegValue{REG_BINARY, {}}, true},
                          {UserKey(std::string(kSid) + "1003"), kNotifications, RegValue{REG_NONE, {7}}, true},
                      }},
        // Where the window is decimal text, text is written and the old
        // text, terminated or not, comes back exactly.
        RoundTripCase{"First98TextWindow", 2, 65535, 64240, 0,
                      {{kMstcp, "DefaultRcvWindow", RegValue{REG_SZ, Wide("4096")}, true}}},
        RoundTripCase{"First98TextWindowWithoutTerminator", 2, 65535, 0, 0,
                      {{kMstcp, "DefaultRcvWindow", RegValue{REG_SZ, Wide("4096", false)}, true}}},
        RoundTripCase{"First98NewTextWindowGoesAgain", 2, 65535, 0, 0,
                      {{kMstcp, "DefaultRcvWindow", std::nullopt, true}}},
        RoundTripCase{"Second98NumberWindow", 3, 65535, 0, 0,
                      {{kMstcp, "DefaultRcvWindow", DwordValue(8192), true}}},
        // Already where the fixes want them: nothing recorded, nothing moved.
        RoundTripCase{"NothingToFix", 5, 65535, 64240, 4,
                      {{kTcpParameters, kGlobal, DwordValue(131072), false},
                       {kTcpParameters, "TcpWindowSize", DwordValue(64240), false},
                       {kService, "UseTelephony", DwordValue(0), false}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the bus with its children and their function drivers ----

class HandsetWithPortsTest : public RoundTripTest {
protected:
    void SetUp() override {
        RoundTripTest::SetUp();
        handset::PrepareSerialRegistry(machine());
        RoundTripCase c{"", 5, 65535, 0, 0, {}};
        reg().SetDword(kTcpParameters, kGlobal, 8760);
        InstallDrivers(c, true);
        PlugHandset();
    }
    void ExpectPortsRunning() {
        for (const handset::Function *f : kFunctions) {
            sim::DevNode *child = handset::Child(port_, f->childId);
            ASSERT_NE(child, nullptr) << f->driver;
            ASSERT_EQ(child->state, sim::DevNodeState::Started) << f->driver;
            ASSERT_NE(pnp->LoadedDriver(f->driver), nullptr) << f->driver;
        }
    }
    // Where a request appears in the trail; the trail's size when it does not.
    static size_t At(const std::string &entry) {
        return size_t(std::find(pnpTrail.begin(), pnpTrail.end(), entry) - pnpTrail.begin());
    }
};

// Disabling the product's interface devices: the bus comes first, and its
// removal takes its children's stacks down leaves first; the children,
// listed after it but no longer running, are only marked disabled.
TEST_F(HandsetWithPortsTest, TheBusIsDisabledFirstAndItsChildrenOnlyMarkedAfterward) {
    ExpectPortsRunning();
    NtContext();
    std::vector<std::string> enumKeys = {pnp->EnumKey(port_->Node())};
    for (const handset::Function *f : kFunctions) enumKeys.push_back(pnp->EnumKey(handset::Child(port_, f->childId)));
    pnpTrail.clear();

    EXPECT_TRUE(DisableInterfaceDevices(&context_));

    const size_t busQuery = At("bus QUERY_REMOVE_DEVICE"), busRemove = At("bus REMOVE_DEVICE");
    ASSERT_LT(busRemove, pnpTrail.size());
    EXPECT_LT(busQuery, busRemove);
    for (const char *child : {"Mi_00", "Mi_02", "Mi_04"}) {
        SCOPED_TRACE(child);
        const size_t query = At(std::string(child) + " QUERY_REMOVE_DEVICE"),
                     remove = At(std::string(child) + " REMOVE_DEVICE");
        // Within the bus's own removal: leaves first, the bus last.
        EXPECT_LT(query, busQuery);
        EXPECT_GT(remove, busQuery);
        EXPECT_LT(remove, busRemove);
        EXPECT_EQ(std::count_if(pnpTrail.begin(), pnpTrail.end(),
                                [&](const std::string &e) { return e.rfind(child, 0) == 0; }),
                  2)
            << "one orderly removal, nothing after it";
    }
    // Nothing after the bus's own removal.
    EXPECT_EQ(busRemove, pnpTrail.size() - 1);
    for (const char *service : {"tx47bus", "tx47mdm", "tx47diag", "tx47kmmo"})
        EXPECT_EQ(pnp->LoadedDriver(service), nullptr) << service;
    // All four stay disabled for the next start; their keys are still there.
    for (const std::string &key : enumKeys) {
        EXPECT_EQ(reg().GetDword(key, kConfigFlagsValue).value_or(0) & kConfigFlagDisabled, kConfigFlagDisabled)
            << key;
    }
}

// The whole run with the ports in use by their drivers: every device of the
// product goes, bus and children, with the bus's record restored before its
// driver key goes, and the run ends asking for the restart.
TEST_F(HandsetWithPortsTest, TheRunRemovesTheBusAndEveryChildAndRestoresTheRecord) {
    ExpectPortsRunning();
    const std::string busDriverKey = pnp->DriverKey(port_->Node());
    ASSERT_TRUE(reg().GetValue(busDriverKey + "\\SystemUpdates_NewValues", std::string(kTcpParameters) + "\\" + kGlobal));
    std::vector<std::string> keys = {pnp->EnumKey(port_->Node()), busDriverKey};
    for (const handset::Function *f : kFunctions) {
        keys.push_back(pnp->EnumKey(handset::Child(port_, f->childId)));
        keys.push_back(pnp->DriverKey(handset::Child(port_, f->childId)));
    }
    Installed();

    EXPECT_EQ(RunUninstaller(&record_, nullptr, "-quiet -force_rebootprompt"), UNINSTALL_RESULT_REBOOT_NEEDED);
    EXPECT_EQ(win().RebootPrompts(), 1);

    EXPECT_EQ(reg().GetValue(kTcpParameters, kGlobal), DwordValue(8760));
    for (const std::string &key : keys) EXPECT_FALSE(reg().KeyExists(key)) << key;
    for (const char *service : {"tx47bus", "tx47mdm", "tx47diag", "tx47kmmo"})
        EXPECT_EQ(pnp->LoadedDriver(service), nullptr) << service;
    // Each stack was taken down once, the children's before the bus's; the
    // removal step found them all down already.
    EXPECT_EQ(std::count(pnpTrail.begin(), pnpTrail.end(), "bus REMOVE_DEVICE"), 1);
    for (const char *child : {"Mi_00 REMOVE_DEVICE", "Mi_02 REMOVE_DEVICE", "Mi_04 REMOVE_DEVICE"}) {
        EXPECT_EQ(std::count(pnpTrail.begin(), pnpTrail.end(), child), 1) << child;
        EXPECT_LT(At(child), At("bus REMOVE_DEVICE")) << child;
    }
}

}  // namespace
}  // namespace uninstall_test
