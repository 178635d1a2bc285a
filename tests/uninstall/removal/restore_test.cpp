// The restore of the recorded system settings: the table of cases over one
// driver key's record, the names and forms outside the bus driver's fixes,
// and the enumeration that skips an over-long value.
#include <gtest/gtest.h>

#include "removal/removal_fixture.h"

namespace uninstall_test {
namespace {

// The full driver-key path below HKEY_LOCAL_MACHINE. kDriverName is its tail below the class root,
// and the two must stay in step: records are written under the first and restored through the
// second.
const char kDriverKey[] = "System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0003";
const char kDriverName[] = "{36FC9E60-C465-11CF-8056-444553540000}\\0003";
const char kUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
const char kMediaCenter[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";

// A record's value name is itself a full native path, with the name of the changed setting as its
// last component.
std::string Global() { return std::string(kTcpParameters) + "\\GlobalMaxTcpWindowSize"; }

// Runs the restore as on an NT-family system, where the class root is below Control. Tests for the
// 95 family change OsCode themselves before calling it.
class RestoreTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        context_.OsCode = kSeven64;
    }
    // FALSE says the name is relative to the class root, which the restore puts in front. With
    // TRUE the caller passes the whole path below HKEY_LOCAL_MACHINE.
    DWORD Restore() { return RestoreSystemUpdates(&context_, kDriverName, FALSE); }
    // The cast is needed because reg() is not a const method; the value is only read.
    std::optional<sim::RegValue> Setting() const {
        return const_cast<RestoreTest *>(this)->reg().GetValue(kTcpParameters, "GlobalMaxTcpWindowSize");
    }
};

struct RestoreCase {
    const char *name;
    std::optional<uint32_t> current;  // none: the setting has no value now
    std::optional<uint32_t> old;      // none: the record has no old value
    std::optional<uint32_t> after;
};

// Each record says the driver wrote 65535. If the setting still holds that, the old value returns
// or, without one, the setting is deleted. A current 32768 differs, so it is taken as the user's
// choice and kept.
TEST_F(RestoreTest, TableOfRecordedDwordSettings) {
    const RestoreCase cases[] = {
        {"still the driver's value: the old one comes back", 65535, 8760, 8760},
        {"changed by the user since: kept", 32768, 8760, 32768},
        {"no old value and still the driver's: deleted", 65535, std::nullopt, std::nullopt},
        {"no old value but changed since: the user's value stays", 32768, std::nullopt, 32768},
        {"gone since: stays gone", std::nullopt, 8760, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one machine, so what the last one left is cleared first. The final case
        // depends on it: there the setting must have no value at all.
        reg().DeleteValue(kTcpParameters, "GlobalMaxTcpWindowSize");
        if (c.current) reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", *c.current);
        // Record does not remove an old value it is not given. Without this line the third case
        // would still find 8760 from the second and restore it instead of deleting the setting.
        reg().DeleteValue(std::string(kHklm) + kDriverKey + "\\SystemUpdates_OriginalValues", Global());
        if (c.old)
            Record(kDriverKey, Global(), REG_DWORD, Dword(65535), Dword(*c.old));
        else
            Record(kDriverKey, Global(), REG_DWORD, Dword(65535));
        EXPECT_EQ(Restore(), DWORD(ERROR_SUCCESS));
        auto now = Setting();
        // An assertion, not an expectation: the value is read below only when one is expected, and
        // this stops the test before an empty optional is used.
        ASSERT_EQ(now.has_value(), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(now->data, Dword(*c.after));
        }
    }
}

TEST_F(RestoreTest, TextSettingsCompareWithOrWithoutTheirTerminator) {
    const char *mstcp = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
    context_.OsCode = kWin98se;
    for (bool terminated : {false, true}) {
        SCOPED_TRACE(terminated ? "terminated" : "bare");
        // The setting holds twelve bytes with the terminator and ten without it, while the record
        // always holds the ten. Both must count as the driver's value.
        std::vector<uint8_t> written = Text(terminated ? std::string("65535") + '\0' : "65535");
        reg().SetValue(mstcp, "DefaultRcvWindow", REG_SZ, written);
        Record(kDriverKey, std::string(mstcp) + "\\DefaultRcvWindow", REG_SZ, Text("65535"), Text("4096"));
        // The full driver-key path is passed with TRUE, so the class root of the chosen system
        // plays no part here.
        EXPECT_EQ(RestoreSystemUpdates(&context_, (std::string(kDriverKey)).c_str(), TRUE), DWORD(ERROR_SUCCESS));
        // The old text returns byte for byte as recorded, eight bytes for "4096", with no
        // terminator added.
        EXPECT_EQ(reg().GetValue(mstcp, "DefaultRcvWindow")->data, Text("4096"));
    }
}

TEST_F(RestoreTest, AnOldValueRecordedInItsOwnTypeComesBackInThatType) {
    reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
    // The types differ on the two sides: the comparison uses the recorded REG_DWORD, while the
    // value written back takes its own recorded REG_BINARY.
    Record(kDriverKey, Global(), REG_DWORD, Dword(65535), std::vector<uint8_t>{0x00, 0x20}, REG_BINARY);
    EXPECT_EQ(Restore(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Setting()->type, uint32_t(REG_BINARY));
    EXPECT_EQ(Setting()->data, (std::vector<uint8_t>{0x00, 0x20}));
}

// The driver records what the setting held whatever it was, also forms it
// cannot read as a number; each comes back as it was, and one larger than
// the driver ever records is refused.
TEST_F(RestoreTest, AnOldValueOfAnyTypeTheDriverRecordsComesBackVerbatim) {
    struct OldCase {
        const char *name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    const OldCase cases[] = {
        {"short number", REG_DWORD, {0xFF, 0xFF}},
        {"empty binary", REG_BINARY, {}},
        {"no type", REG_NONE, {7}},
        {"multi-string", REG_MULTI_SZ, {'9', 0, 0, 0, 0, 0}},
        {"expandable text", REG_EXPAND_SZ, Text(std::string("%X%") + '\0')},
        {"eight bytes", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"longest the driver records", REG_BINARY, std::vector<uint8_t>(1024, 0x5A)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
        // Writes the new value and creates the key for original values; the old value itself is
        // added by the next line.
        Record(kDriverKey, Global(), REG_DWORD, Dword(65535));
        // Written directly because Record would turn type REG_NONE, which is 0, into REG_DWORD.
        // Each case overwrites the same name, so nothing is left from the one before.
        reg().SetValue(std::string(kHklm) + kDriverKey + "\\SystemUpdates_OriginalValues", Global(), c.type, c.data);
        EXPECT_EQ(Restore(), DWORD(ERROR_SUCCESS));
        // Type and data are compared together. For the empty case this also tells a value with no
        // data from a setting that was deleted.
        EXPECT_EQ(Setting(), (sim::RegValue{c.type, c.data}));
    }
    // Called directly with more than the driver records: left alone.
    reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
    // One byte above the 1024 that the last case restores, so the two together fix the limit
    // exactly.
    const std::vector<uint8_t> tooLong(1025, 0x5A), written = Dword(65535);
    EXPECT_EQ(RestoreOneSystemUpdate(&context_, Global().c_str(), REG_DWORD, written.data(), 4, REG_BINARY,
                                     tooLong.data(), DWORD(tooLong.size())),
              DWORD(ERROR_ACCESS_DENIED));
    // The current value matched the record, so a restore was due; the size alone stops it, and the
    // setting is neither cut short nor deleted.
    EXPECT_EQ(Setting(), (sim::RegValue{REG_DWORD, written}));
}

TEST_F(RestoreTest, AUserSettingIsRestoredInThatUsersHive) {
    std::string key = std::string("\\Registry\\User\\") + kUser + "\\" + kMediaCenter;
    // The current 0 equals the recorded new value, so the recorded 1 comes back. The hive is named
    // by the user's SID in the record, not by whoever runs the restore.
    reg().SetDword(key, "EnableTelephonyNotifications", 0);
    Record(kDriverKey, key + "\\EnableTelephonyNotifications", REG_DWORD, Dword(0), Dword(1));
    EXPECT_EQ(Restore(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(reg().GetDword(key, "EnableTelephonyNotifications"), 1u);
}

TEST_F(RestoreTest, NamesAndFormsOutsideTheFixesChangeNothing) {
    struct Refused {
        const char *name;
        std::string recordName;
        uint32_t type;
        std::vector<uint8_t> data;
        DWORD result;
    };
    const std::string run = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Two results are told apart. ERROR_PATH_NOT_FOUND is for names that do not split into a known
    // root, a key and a value; ERROR_ACCESS_DENIED is for names that do split but match no setting
    // of the fixes by place, name, type or hive.
    const Refused cases[] = {
        {"no value part", "\\Registry\\Machine\\GlobalMaxTcpWindowSize", REG_DWORD, Dword(65535), ERROR_PATH_NOT_FOUND},
        {"root alone", "\\Registry\\Machine", REG_DWORD, Dword(65535), ERROR_PATH_NOT_FOUND},
        {"another root", "\\Registry\\CurrentConfig\\System\\GlobalMaxTcpWindowSize", REG_DWORD, Dword(65535),
         ERROR_PATH_NOT_FOUND},
        {"not a kernel path", "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\X", REG_DWORD, Dword(1),
         ERROR_PATH_NOT_FOUND},
        {"any other machine value", run + "\\Updater", REG_SZ, Text("1"), ERROR_ACCESS_DENIED},
        {"a fix's value in the wrong type", Global(), REG_BINARY, Dword(65535), ERROR_ACCESS_DENIED},
        {"a user setting below two components", std::string("\\Registry\\User\\") + kUser + "\\X\\" + kMediaCenter +
                                                    "\\EnableTelephonyNotifications",
         REG_DWORD, Dword(0), ERROR_ACCESS_DENIED},
        {"a service account's hive",
         std::string("\\Registry\\User\\S-1-5-18\\") + kMediaCenter + "\\EnableTelephonyNotifications", REG_DWORD,
         Dword(0), ERROR_ACCESS_DENIED},
        {"a classes hive", std::string("\\Registry\\User\\") + kUser + "_Classes\\" + kMediaCenter +
                               "\\EnableTelephonyNotifications",
         REG_DWORD, Dword(0), ERROR_ACCESS_DENIED},
        {"a hive that is no SID", std::string("\\Registry\\User\\Template\\") + kMediaCenter +
                                      "\\EnableTelephonyNotifications",
         REG_DWORD, Dword(0), ERROR_ACCESS_DENIED},
        {"the default profile", std::string("\\Registry\\User\\.DEFAULT\\") + kMediaCenter +
                                    "\\EnableTelephonyNotifications",
         REG_DWORD, Dword(0), ERROR_ACCESS_DENIED},
    };
    // The value holds just what its record claims the driver wrote. The refusal therefore comes
    // from the name, not from a value that seems to have changed since.
    reg().SetValue(run, "Updater", REG_SZ, Text("1"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::RegistrySnapshot before = reg().Snapshot();
        // REG_NONE with no data stands for "no old value", which for an accepted setting means
        // deletion. A wrongly accepted Updater would thus vanish and show in the difference.
        EXPECT_EQ(RestoreOneSystemUpdate(&context_, c.recordName.c_str(), c.type, c.data.data(), DWORD(c.data.size()),
                                         REG_NONE, nullptr, 0),
                  c.result);
        // The whole registry is compared, so a key created while looking up a refused name would
        // fail the test too.
        EXPECT_TRUE(sim::Registry::Diff(before, reg().Snapshot()).empty());
    }
}

TEST_F(RestoreTest, ADriverKeyWithoutARecordChangesNothing) {
    // The driver key is there, so what is not found is the record below it.
    reg().CreateKey(std::string(kHklm) + kDriverKey);
    sim::RegistrySnapshot before = reg().Snapshot();
    EXPECT_EQ(Restore(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(sim::Registry::Diff(before, reg().Snapshot()).empty());
}

TEST_F(RestoreTest, AnOverLongRecordValueIsSkippedAndTheLaterOnesStillRestored) {
    // Enumerated in name order: the over-long one comes first.
    Record(kDriverKey, std::string(kTcpParameters) + "\\AAAA", REG_BINARY, std::vector<uint8_t>(2000, 1));
    // Still the driver's value, so the restore to 8760 happens only if the enumeration goes on
    // past the 2000-byte entry. "AAAA" sorts before "GlobalMaxTcpWindowSize" under the same key
    // path.
    reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
    Record(kDriverKey, Global(), REG_DWORD, Dword(65535), Dword(8760));
    // The result is left unchecked; what counts here is that the later setting was restored.
    Restore();
    EXPECT_EQ(reg().GetDword(kTcpParameters, "GlobalMaxTcpWindowSize"), 8760u);
}

TEST_F(RestoreTest, RecordPathsThatDoNotFitAreRefused) {
    // With TRUE the name is used as the path itself, and 1100 characters are too many for it. The
    // call must report that instead of opening a shortened path, which could name another key.
    std::string longName(1100, 'k');
    EXPECT_EQ(RestoreSystemUpdates(&context_, longName.c_str(), TRUE), DWORD(ERROR_BUFFER_OVERFLOW));
}

TEST_F(RestoreTest, TheClassRootOfThe95FamilyIsBelowServices) {
    context_.OsCode = kWin98se;
    // The same short name leads to different places: with this OsCode "Modem\0000" is looked up
    // below Services\Class, where the other tests' class-relative names are below Control\Class.
    const char *driverKey = "System\\CurrentControlSet\\Services\\Class\\Modem\\0000";
    reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
    Record(driverKey, Global(), REG_DWORD, Dword(65535), Dword(8760));
    // FALSE makes the restore build the path from the class root. A wrong root would find no
    // record, and the setting would stay at 65535.
    EXPECT_EQ(RestoreSystemUpdates(&context_, "Modem\\0000", FALSE), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(reg().GetDword(kTcpParameters, "GlobalMaxTcpWindowSize"), 8760u);
}

}  // namespace
}  // namespace uninstall_test
