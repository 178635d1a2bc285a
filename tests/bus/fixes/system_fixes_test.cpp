// The system-setting fixes of tx47bus's device add and their undo record,
// on the simulated machine: which setting each switch changes on which
// system, the record's names, types and data, the Media Center check, the
// per-user hives, and a failure at every write leaving a record that claims
// nothing that was not written.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "companion.h"
#include "sim/registry.h"
#include "tests/bus/support/bus_fixture.h"
#include "usb/handset_model.h"

namespace {

using bustest::BusTest;
using sim::RegFault;
using sim::RegOp;
using sim::RegValue;

const std::string kTcpip = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::string kMstcp = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
const std::string kMediaCenter = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const std::string kMceService = kMediaCenter + "\\Service";
const std::string kUserMce = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";

std::vector<uint8_t> Dword(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// UTF-16 text, with its terminator unless told otherwise.
std::vector<uint8_t> Text(const std::string &s, bool terminated = true) {
    std::vector<uint8_t> out;
    for (char c : s) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    if (terminated) out.insert(out.end(), {0, 0});
    return out;
}

RegValue DwordValue(uint32_t v) { return {REG_DWORD, Dword(v)}; }
RegValue TextValue(const std::string &s) { return {REG_SZ, Text(s)}; }

class SystemFixesTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // The keys a system of either family has; values are the cases'.
        reg().CreateKey(kTcpip);
        reg().CreateKey(kMstcp);
    }

    sim::Registry &reg() { return machine().Get<sim::Registry>(); }
    void Version(ULONG code) { machine().Get<sim::Companion>().settings.versionCode = code; }
    // The fixes run at its device add, whether or not it starts after.
    void PlugHandset() { Plug(std::make_shared<sim::usb::HandsetModel>()); }
    // With the Media Center key holding a string Ident.
    void MediaCenterInstalled() { reg().SetValue(kMediaCenter, "Ident", REG_SZ, Text("5.0")); }

    std::string NewKey() { return DriverKey() + "\\SystemUpdates_NewValues"; }
    std::string OldKey() { return DriverKey() + "\\SystemUpdates_OriginalValues"; }
    std::optional<RegValue> NewEntry(const std::string &key, const std::string &value) {
        return reg().GetValue(NewKey(), key + "\\" + value);
    }
    std::optional<RegValue> OldEntry(const std::string &key, const std::string &value) {
        return reg().GetValue(OldKey(), key + "\\" + value);
    }
    std::set<std::string> Names(const std::string &key) {
        auto names = reg().ValueNames(key);
        return {names.begin(), names.end()};
    }
    // The driver key, known from the PDO at the start of AddDevice.
    void AtAdd(std::function<void(const std::string &driverKey)> hook) {
        BeforeAdd([this, hook](PDEVICE_OBJECT pdo) { hook(pnp->DriverKey(pnp->NodeOf(pdo))); });
    }
};

// ---- which setting each switch changes, by system version code ----

struct TableCase {
    const char *name;
    ULONG version;
    uint32_t minimum;
    uint32_t override_;
    // The record names written, each "key\value", and the data they hold.
    std::vector<std::pair<std::string, RegValue>> changed;
};
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }


const std::string kRcv = kMstcp + "\\DefaultRcvWindow";
const std::string kGlobal = kTcpip + "\\GlobalMaxTcpWindowSize";
const std::string kWindow = kTcpip + "\\TcpWindowSize";

class FixTableTest : public SystemFixesTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(FixTableTest, ChangesOnlyItsSettings) {
    const TableCase &c = GetParam();
    Version(c.version);
    PresetDword("VORN_TCPWindowSizeFix_MinValue", c.minimum);
    PresetDword("VORN_TcpWindowSize_Override", c.override_);
    PlugHandset();
    std::set<std::string> expected;
    for (const auto &[name, value] : c.changed) {
        expected.insert(name);
        const size_t split = name.rfind('\\');
        EXPECT_EQ(reg().GetValue(name.substr(0, split), name.substr(split + 1)), value) << name;
        EXPECT_EQ(reg().GetValue(NewKey(), name), value) << name;
    }
    EXPECT_EQ(Names(NewKey()), expected);
    // No setting had a value before.
    EXPECT_TRUE(Names(OldKey()).empty());
    EXPECT_EQ(reg().ValueNames(kMstcp).size() + reg().ValueNames(kTcpip).size(), c.changed.size());
}

INSTANTIATE_TEST_SUITE_P(
    BySwitchAndSystem, FixTableTest,
    ::testing::Values(TableCase{"Family95", 1, 65535, 64240, {}},
                      TableCase{"First98IsText", 2, 65535, 64240, {{kRcv, TextValue("65535")}}},
                      TableCase{"Second98IsNumber", 3, 65535, 64240, {{kRcv, DwordValue(65535)}}},
                      TableCase{"Nt4", 4, 65535, 64240, {{kGlobal, DwordValue(65535)}, {kWindow, DwordValue(64240)}}},
                      TableCase{"Nt5MinimumOnly", 5, 65535, 0, {{kGlobal, DwordValue(65535)}}},
                      TableCase{"Nt5OverrideOnly", 5, 0, 64240, {{kWindow, DwordValue(64240)}}},
                      TableCase{"Nt6", 6, 65535, 64240, {}},
                      TableCase{"NewestNt", 12, 65535, 64240, {}},
                      TableCase{"BothOff", 4, 0, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the record ----

TEST_F(SystemFixesTest, ALowerWindowIsRaisedAndRecordedWithTheValueItReplaced) {
    Version(5);
    reg().SetDword(kTcpip, "GlobalMaxTcpWindowSize", 8760);
    PresetDword("VORN_TCPWindowSizeFix_MinValue", 65535);
    PlugHandset();
    EXPECT_EQ(reg().GetDword(kTcpip, "GlobalMaxTcpWindowSize"), 65535u);
    const std::string name = kTcpip + "\\GlobalMaxTcpWindowSize";
    EXPECT_EQ(Names(NewKey()), std::set<std::string>{name});
    EXPECT_EQ(Names(OldKey()), std::set<std::string>{name});
    EXPECT_EQ(reg().GetValue(NewKey(), name), DwordValue(65535));
    EXPECT_EQ(reg().GetValue(OldKey(), name), DwordValue(8760));
    // Both record keys outlive reboots.
    EXPECT_FALSE(reg().IsVolatile(NewKey()));
    EXPECT_FALSE(reg().IsVolatile(OldKey()));
}

struct CurrentCase {
    const char *name;
    std::optional<RegValue> current;  // unset: no value
    uint32_t minimum;
    bool written;
};
void PrintTo(const CurrentCase &c, std::ostream *os) { *os << c.name; }


class CurrentValueTest : public SystemFixesTest, public ::testing::WithParamInterface<CurrentCase> {};

// What the setting held decides whether it is written, and is recorded as
// it stood, type and bytes, so that a restore puts back exactly that.
TEST_P(CurrentValueTest, DecidesTheWriteAndIsRecordedVerbatim) {
    const CurrentCase &c = GetParam();
    Version(4);
    if (c.current) reg().SetValue(kTcpip, "GlobalMaxTcpWindowSize", c.current->type, c.current->data);
    PresetDword("VORN_TCPWindowSizeFix_MinValue", c.minimum);
    PlugHandset();
    const auto now = reg().GetValue(kTcpip, "GlobalMaxTcpWindowSize");
    if (!c.written) {
        EXPECT_EQ(now, c.current);
        EXPECT_TRUE(Names(NewKey()).empty());
        EXPECT_TRUE(Names(OldKey()).empty());
        return;
    }
    EXPECT_EQ(now, DwordValue(c.minimum));
    EXPECT_EQ(NewEntry(kTcpip, "GlobalMaxTcpWindowSize"), DwordValue(c.minimum));
    EXPECT_EQ(OldEntry(kTcpip, "GlobalMaxTcpWindowSize"), c.current);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CurrentValueTest,
    ::testing::Values(
        CurrentCase{"AlreadyHigher", DwordValue(131072), 65535, false},
        CurrentCase{"AlreadyEqual", DwordValue(65535), 65535, false},
        CurrentCase{"None", std::nullopt, 65535, true},
        CurrentCase{"TwoBinaryBytesReadAs8192", RegValue{REG_BINARY, {0x00, 0x20}}, 8192, false},
        CurrentCase{"TwoBinaryBytesLower", RegValue{REG_BINARY, {0x00, 0x20}}, 8193, true},
        CurrentCase{"LongerBinaryByItsFirstFourBytes", RegValue{REG_BINARY, {0xFF, 0xFF, 0x00, 0x00, 0x01}}, 65535,
                    false},
        CurrentCase{"EmptyBinaryCountsAsNone", RegValue{REG_BINARY, {}}, 1, true},
        CurrentCase{"DecimalText", TextValue("70000"), 65535, false},
        CurrentCase{"DecimalTextWithoutTerminator", RegValue{REG_SZ, Text("4096", false)}, 65535, true},
        CurrentCase{"ShortDwordCountsAsNone", RegValue{REG_DWORD, {0xFF, 0xFF}}, 65535, true},
        CurrentCase{"MultiStringCountsAsNone", RegValue{REG_MULTI_SZ, {'9', 0, '9', 0, 0, 0, 0, 0}}, 65535, true}),
    [](const auto &info) { return std::string(info.param.name); });

// On the first 98 release the window is decimal text: the new text is
// written with its terminator, and the old text is kept as it was stored.
TEST_F(SystemFixesTest, TextWindowIsReplacedByTextAndBothTextsAreRecorded) {
    Version(2);
    reg().SetValue(kMstcp, "DefaultRcvWindow", REG_SZ, Text("4096"));
    PresetDword("VORN_TCPWindowSizeFix_MinValue", 65535);
    PlugHandset();
    EXPECT_EQ(reg().GetValue(kMstcp, "DefaultRcvWindow"), TextValue("65535"));
    EXPECT_EQ(NewEntry(kMstcp, "DefaultRcvWindow"), TextValue("65535"));
    EXPECT_EQ(OldEntry(kMstcp, "DefaultRcvWindow"), TextValue("4096"));
}

// ---- failure at each write ----

struct FaultCase {
    const char *name;
    std::function<RegFault(const std::string &driverKey)> fault;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }


class WriteFaultTest : public SystemFixesTest, public ::testing::WithParamInterface<FaultCase> {};

// However far the write got, the record claims no change that is not in
// place, and the setting is not changed without its old value recorded.
TEST_P(WriteFaultTest, LeavesTheRecordTrue) {
    const FaultCase &c = GetParam();
    Version(4);
    reg().SetDword(kTcpip, "GlobalMaxTcpWindowSize", 8760);
    PresetDword("VORN_TCPWindowSizeFix_MinValue", 65535);
    AtAdd([this, &c](const std::string &driverKey) { reg().InjectFault(c.fault(driverKey)); });
    PlugHandset();
    reg().ClearFaults();
    // The add went on regardless.
    EXPECT_TRUE(Started());
    EXPECT_EQ(reg().GetDword(kTcpip, "GlobalMaxTcpWindowSize"), 8760u);
    EXPECT_FALSE(NewEntry(kTcpip, "GlobalMaxTcpWindowSize"));
    EXPECT_FALSE(OldEntry(kTcpip, "GlobalMaxTcpWindowSize"));
}

INSTANTIATE_TEST_SUITE_P(
    AtEachWrite, WriteFaultTest,
    ::testing::Values(
        FaultCase{"RecordKeysCannotBeCreated",
                  [](const std::string &key) { return RegFault{RegOp::Open, key + "\\SystemUpdates_NewValues", std::nullopt}; }},
        FaultCase{"OriginalCannotBeRecorded",
                  [](const std::string &key) { return RegFault{RegOp::Set, key + "\\SystemUpdates_OriginalValues", std::nullopt}; }},
        FaultCase{"NewValueCannotBeRecorded",
                  [](const std::string &key) { return RegFault{RegOp::Set, key + "\\SystemUpdates_NewValues", std::nullopt}; }},
        FaultCase{"SettingCannotBeWritten",
                  [](const std::string &) { return RegFault{RegOp::Set, kTcpip, "GlobalMaxTcpWindowSize"}; }},
        FaultCase{"OldValueCannotBeRead",
                  [](const std::string &) {
                      return RegFault{RegOp::Query, kTcpip, "GlobalMaxTcpWindowSize", STATUS_UNSUCCESSFUL, true};
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

// A record name holds at most 256 characters; a longer one is refused
// whole, so nothing is changed that could not be recorded.
TEST_F(SystemFixesTest, ASettingWhoseRecordNameIsTooLongIsLeftAlone) {
    PlugHandset();
    const std::string value = "V";
    for (size_t chars : {256u, 257u}) {
        SCOPED_TRACE(chars);
        // key + '\' + value makes `chars` characters.
        std::string key = "\\Registry\\Machine\\Software\\";
        key += std::string(chars - key.size() - 1 - value.size() - 1, 'k') + std::to_string(chars % 10);
        reg().CreateKey(key);
        const std::u16string wideKey = sim::Registry::Widen(key);
        NTSTATUS status = VORNBUS_WriteSystemSetting(Fdo(), wideKey.c_str(), u"V", REG_DWORD, 7);
        VORNBUS_CloseSystemUpdatesKeys(Fdo());
        if (chars == 256) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(reg().GetDword(key, value), 7u);
            EXPECT_EQ(NewEntry(key, value), DwordValue(7));
        } else {
            EXPECT_EQ(status, STATUS_NAME_TOO_LONG);
            EXPECT_FALSE(reg().GetValue(key, value));
            EXPECT_FALSE(NewEntry(key, value));
        }
    }
}

// ---- Media Center ----

struct IdentCase {
    const char *name;
    std::optional<RegValue> ident;
    bool fixed;
};
void PrintTo(const IdentCase &c, std::ostream *os) { *os << c.name; }


class MediaCenterCheckTest : public SystemFixesTest, public ::testing::WithParamInterface<IdentCase> {};

// Only a string Ident means Media Center is there; a value of another type
// is never read into a string.
TEST_P(MediaCenterCheckTest, ServiceFixRunsOnlyWithAStringIdent) {
    const IdentCase &c = GetParam();
    reg().CreateKey(kMediaCenter);
    if (c.ident) reg().SetValue(kMediaCenter, "Ident", c.ident->type, c.ident->data);
    reg().SetDword(kMceService, "UseTelephony", 1);
    PresetDword("VORN_MCECIDFix", 4);
    PlugHandset();
    EXPECT_EQ(reg().GetDword(kMceService, "UseTelephony"), c.fixed ? 0u : 1u);
    EXPECT_EQ(NewEntry(kMceService, "UseTelephony"), c.fixed ? std::optional<RegValue>(DwordValue(0)) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    ByIdent, MediaCenterCheckTest,
    ::testing::Values(IdentCase{"ShortText", TextValue("5"), true},
                      IdentCase{"TextLongerThanTwoBytes", TextValue("Media Center Edition 2005"), true},
                      IdentCase{"Number", DwordValue(0x41414141), false},
                      IdentCase{"Binary", RegValue{REG_BINARY, std::vector<uint8_t>(64, 0x41)}, false},
                      IdentCase{"Absent", std::nullopt, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct UserHive {
    std::string name;
    bool hasMediaCenter;
    bool writeFails;
    bool expectFixed;
};

// Real user hives with Media Center's key get the setting; class hives,
// service accounts and the default profile are not users, and a hive
// without the key is not given one.
TEST_F(SystemFixesTest, NotificationsAreSwitchedOffInRealUserHivesOnly) {
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-";
    const std::vector<UserHive> hives = {
        {".DEFAULT", true, false, false},
        {"S-1-5-18", true, false, false},
        {"S-1-5-19", true, false, false},
        {"S-1-5-20", true, false, false},
        {user + "1001", true, false, true},
        {user + "1001_Classes", true, false, false},
        {user + "1002", true, true, false},
        {user + "1003", false, false, false},
        {user + "1004", true, false, true},
        // A directory account's SID; a hive loaded under a name that is no SID.
        {"S-1-12-1-3456789012-1234567890-987654321-123456789", true, false, true},
        {"Template", true, false, false},
    };
    // Windows' RtlWriteRegistryValue creates a missing key; this must not.
    reg().Settings().writeCreatesKey = true;
    MediaCenterInstalled();
    for (const UserHive &h : hives) {
        const std::string root = "\\Registry\\User\\" + h.name;
        reg().CreateKey(root + "\\Software\\Microsoft");
        if (h.hasMediaCenter) reg().SetDword(root + kUserMce, "EnableTelephonyNotifications", 1);
        if (h.writeFails)
            reg().InjectFault(RegFault{RegOp::Set, root + kUserMce, "EnableTelephonyNotifications", STATUS_ACCESS_DENIED, true});
    }
    reg().SetDword(kMceService, "UseTelephony", 1);
    PresetDword("VORN_MCECIDFix", 6);
    PlugHandset();
    reg().ClearFaults();

    std::set<std::string> recorded;
    for (const UserHive &h : hives) {
        SCOPED_TRACE(h.name);
        const std::string key = "\\Registry\\User\\" + h.name + kUserMce;
        if (!h.hasMediaCenter) {
            EXPECT_FALSE(reg().KeyExists(key));
            continue;
        }
        EXPECT_EQ(reg().GetDword(key, "EnableTelephonyNotifications"), h.expectFixed ? 0u : 1u);
        if (h.expectFixed) {
            recorded.insert(key + "\\EnableTelephonyNotifications");
            EXPECT_EQ(OldEntry(key, "EnableTelephonyNotifications"), DwordValue(1));
        }
    }
    // Some users succeeded, so the service is fixed too.
    EXPECT_EQ(reg().GetDword(kMceService, "UseTelephony"), 0u);
    recorded.insert(kMceService + "\\UseTelephony");
    EXPECT_EQ(Names(NewKey()), recorded);
}

// No user could be fixed: the service's setting stays as it was.
TEST_F(SystemFixesTest, WithoutAnyUserFixedTheServiceIsLeftAlone) {
    MediaCenterInstalled();
    for (const std::string name : {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"}) {
        const std::string key = "\\Registry\\User\\" + name + kUserMce;
        reg().SetDword(key, "EnableTelephonyNotifications", 1);
        reg().InjectFault(RegFault{RegOp::Set, key, "EnableTelephonyNotifications", STATUS_ACCESS_DENIED, true});
    }
    reg().SetDword(kMceService, "UseTelephony", 1);
    PresetDword("VORN_MCECIDFix", 6);
    PlugHandset();
    reg().ClearFaults();
    EXPECT_EQ(reg().GetDword(kMceService, "UseTelephony"), 1u);
    EXPECT_TRUE(Names(NewKey()).empty());
}

// A user already at 0 counts as fixed, and is not recorded again.
TEST_F(SystemFixesTest, AUserAlreadyQuietCountsAsFixed) {
    MediaCenterInstalled();
    reg().SetDword("\\Registry\\User\\S-1-5-21-1-2-3-1001" + kUserMce, "EnableTelephonyNotifications", 0);
    reg().SetDword(kMceService, "UseTelephony", 1);
    PresetDword("VORN_MCECIDFix", 6);
    PlugHandset();
    EXPECT_EQ(reg().GetDword(kMceService, "UseTelephony"), 0u);
    EXPECT_EQ(Names(NewKey()), std::set<std::string>{kMceService + "\\UseTelephony"});
}

}  // namespace
