// The NT family's device and INF search over device, registry and file
// fixtures: which devices match, which drivers' OEM INF files are taken,
// and the INF directory scan with its options string and models sections.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery_fixture.h"

namespace uninstall_test {
namespace {

using Strings = std::vector<std::string>;

// Ends in a backslash so that a driver-key name such as "{class}\0001" can be appended directly.
const char kClassRoot[] = "System\\CurrentControlSet\\Control\\Class\\";

// A device and its driver meet through one name: AddDevice stores Driver("0001") with the device,
// and AddDriver creates the class key of that name, where the provider and INF name are found. A
// test can leave out either half to see how the search copes.
class NtDevicesTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        // Without driver file names, FileList holds nothing but INF files and their twins. This
        // has to follow the base SetUp, which copies the record afresh.
        record_.DriverFiles = nullptr;
    }
    // The product key names the VID/PID entries of the test.
    void KeyVidPids(const std::vector<std::string> &entries) {
        std::string key = std::string(kHklm) + kProductKey;
        reg().CreateKey(key);
        char name[32];
        for (size_t i = 0; i < entries.size(); ++i) {
            // The numbers start at 0 and leave no gap, because reading stops at the first missing
            // one: two entries become VIDPID0000 and VIDPID0001.
            snprintf(name, sizeof name, "VIDPID%04zx", i);
            reg().SetString(key, name, entries[i]);
        }
    }
    // A modem driver key Control\Class\{modem}\<instance>.
    void AddDriver(const std::string &instance, const std::string &provider, const std::string &infPath,
                   bool marker = false) {
        std::string key = std::string(kHklm) + kClassRoot + kModemClass + "\\" + instance;
        reg().CreateKey(key);
        // An empty argument leaves the value out, so the "no provider" case tests an absent value,
        // not an empty string.
        if (!provider.empty()) reg().SetString(key, "ProviderName", provider);
        if (!infPath.empty()) reg().SetString(key, "InfPath", infPath);
        // The marker is a subkey that counts by existing; it holds no values.
        if (marker) reg().CreateKey(key + "\\" + kMarker);
    }
    static std::string Driver(const std::string &instance) { return std::string(kModemClass) + "\\" + instance; }
};

// 0001 matches by vendor and product, 0002 by the vendor-only entry, and 0006 by the record's ID
// text. 0003 has another product, and 0004 carries the product's ID only in second place. The
// fifth device matches but has no driver-key name that could be listed.
TEST_F(NtDevicesTest, OnlyTheFirstHardwareIdOfAProductDeviceCounts) {
    KeyVidPids({"12ab/5678", "0bda"});
    AddDevice("USB\\VID_12AB&PID_5678&MI_00\\6&1&0", {u"USB\\VID_12AB&PID_5678&REV_0100&MI_00"}, Driver("0001"));
    AddDevice("USB\\VID_0BDA&PID_0042\\5&2", {u"usb\\vid_0bda&pid_0042"}, Driver("0002"));
    AddDevice("USB\\VID_12AB&PID_9999\\5&3", {u"USB\\VID_12AB&PID_9999"}, Driver("0003"));
    AddDevice("USB\\VID_0001&PID_0001\\5&4", {u"USB\\VID_0001&PID_0001", u"USB\\VID_12AB&PID_5678"}, Driver("0004"));
    AddDevice("USB\\VID_12AB&PID_5678\\5&5", {u"USB\\VID_12AB&PID_5678"});  // no driver key name
    AddDevice("ROOT\\TX47CR\\0000", {u"ROOT\\tx47CR_BUS"}, Driver("0006"));
    Collect(kSeven64);
    Strings devices = List(context_.DeviceList);
    // Sorted because the order in which devices are enumerated is not what this test checks.
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (Strings{Driver("0001"), Driver("0002"), Driver("0006")}));
}

// A first hardware ID in a property longer than the discovery's buffer is
// read whole: its first ID still decides.
TEST_F(NtDevicesTest, LongHardwareIdPropertyIsReadWhole) {
    KeyVidPids({"12ab/5678"});
    std::vector<std::u16string> ids = {u"USB\\VID_12AB&PID_5678&MI_00"};
    // Each padding ID takes 24 UTF-16 units with its terminator, so 200 of them add 9,600 bytes to
    // the property.
    for (int i = 0; i < 200; ++i) ids.push_back(u"USB\\COMPAT_PADDING_ID_" + std::u16string(1, char16_t('A' + i % 26)));
    AddDevice("USB\\VID_12AB&PID_5678&MI_00\\1", ids, Driver("0001"));
    Collect(kSeven64);
    EXPECT_EQ(List(context_.DeviceList), Strings{Driver("0001")});
}

// The marker overrides the provider check but not the name check, so "..\oem7.inf" is refused even
// with it. Without the marker, the provider must be present and other than Microsoft. An accepted
// name keeps its case and only the twin's extension changes: "OEM7.INF" gives OEM7.pnf and
// OEM7.INF.
TEST_F(NtDevicesTest, WhichDriversInfFilesAreTaken) {
    struct Case {
        const char *name;
        std::string provider, infPath;
        bool marker;
        Strings files;
    };
    const Case cases[] = {
        {"marker, whatever the provider", "Microsoft", "oem7.inf", true,
         {"C:\\Windows\\inf\\oem7.pnf", "C:\\Windows\\inf\\oem7.inf"}},
        {"Microsoft without marker", "Microsoft", "oem7.inf", false, {}},
        {"other provider, OEM INF", "VORN", "OEM7.INF", false, {"C:\\Windows\\inf\\OEM7.pnf", "C:\\Windows\\inf\\OEM7.INF"}},
        {"other provider, system INF", "VORN", "mdmgen.inf", false, {}},
        {"no provider", "", "oem7.inf", false, {}},
        // The name becomes a file deletion: only a bare OEM INF name.
        {"path that climbs out", "VORN", "OEM\\..\\..\\System32\\x.sys", false, {}},
        {"path with a drive", "VORN", "C:oem7.inf", false, {}},
        {"marker with a path", "VORN", "..\\oem7.inf", true, {}},
        {"marker, no INF", "VORN", "", true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per row, or the keys and files of the row before would still be there.
        // Ending on SetUp leaves a live fixture for the framework's own TearDown.
        TearDown();
        SetUp();
        KeyVidPids({"12ab/5678"});
        AddDevice("USB\\VID_12AB&PID_5678\\1", {u"USB\\VID_12AB&PID_5678"}, Driver("0001"));
        AddDriver("0001", c.provider, c.infPath, c.marker);
        // Would be taken by the scan, which must not run: a device matched.
        AddFile("C:\\Windows\\inf\\oem9.inf", Inf("uninstallable", {"USB\\VID_12AB&PID_5678"}));
        Collect(kSeven64);
        // The device stays listed when its INF is refused. It is the matched device, not a taken
        // INF, that rules out the directory scan.
        EXPECT_EQ(List(context_.DeviceList), Strings{Driver("0001")});
        EXPECT_EQ(List(context_.FileList), c.files);
    }
}

// The three names fail in different ways: a class that is no GUID, a GUID without an instance, and
// a well-formed name whose key does not exist. The devices still count as matched and are listed;
// they just yield no INF.
TEST_F(NtDevicesTest, DriverKeyNamesThatAreNoGuidAndInstanceAreSkipped) {
    KeyVidPids({"12ab/5678"});
    AddDevice("USB\\VID_12AB&PID_5678\\1", {u"USB\\VID_12AB&PID_5678"}, "Modem\\0001");
    AddDevice("USB\\VID_12AB&PID_5678\\2", {u"USB\\VID_12AB&PID_5678"}, std::string(kModemClass));
    AddDevice("USB\\VID_12AB&PID_5678\\3", {u"USB\\VID_12AB&PID_5678"}, Driver("0003"));  // no such key
    Collect(kSeven64);
    EXPECT_EQ(List(context_.DeviceList).size(), 3u);
    EXPECT_EQ(List(context_.FileList), Strings{});
}

// Without a matching device the INF directory is scanned: an installed OEM
// INF that carries the options marker and lists the product's ID.
TEST_F(NtDevicesTest, InfDirectoryScan) {
    struct Case {
        const char *name;
        const char *file;
        std::string options;
        INT osCode;
        bool skipValidation;
        bool taken;
    };
    // An exclusion word counts only on the Windows it names, and an unknown one is ignored. Commas
    // and spaces both separate the words. Skipping validation lifts the options check alone: the
    // file must still have an OEM name, as the last row shows, and must still list a product ID,
    // or oem4.inf would be taken too.
    const Case cases[] = {
        {"marked", "oem3.inf", "Uninstallable", kSeven64, false, true},
        {"not marked", "oem3.inf", "installable", kSeven64, false, false},
        {"no options", "oem3.inf", "", kSeven64, false, false},
        {"not marked, validation skipped", "oem3.inf", "", kSeven64, true, true},
        {"not on 2000, on 7", "oem3.inf", "uninstallable,notinstallonwin2k", kSeven64, false, true},
        {"not on 2000, on 2000", "oem3.inf", "uninstallable,notinstallonwin2k", kWin2k, false, false},
        {"not on xp or 2000, on 2000", "oem3.inf", "uninstallable notinstallonwinxp notinstallonwin2k", kWin2k, false,
         false},
        {"not on an unknown word", "oem3.inf", "uninstallable notinstallonwin9", kWin2k, false, true},
        {"a system INF is never taken", "mdmgen.inf", "uninstallable", kSeven64, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        KeyVidPids({"12ab/5678"});
        std::string path = std::string("C:\\Windows\\inf\\") + c.file;
        // The product's ID stands on the second models line and has an interface suffix, so the
        // scan must read past the first line and match by token.
        AddFile(path, Inf(c.options, {"USB\\VID_0001&PID_0001", "USB\\VID_12AB&PID_5678&MI_00"}));
        AddFile("C:\\Windows\\inf\\oem4.inf", Inf("uninstallable", {"USB\\VID_0001&PID_0002"}));  // not the product's
        // Set after SetUp, which zeroes the context and would clear it.
        context_.SkipInfValidation = c.skipValidation;
        Collect(c.osCode);
        // Cuts the four characters of ".inf", so oem3.inf becomes oem3.pnf.
        std::string pnf = path.substr(0, path.size() - 4) + ".pnf";
        EXPECT_EQ(List(context_.FileList), c.taken ? (Strings{pnf, path}) : Strings{});
    }
}

TEST_F(NtDevicesTest, SkipInfValidationFromTheCommandLineSwitch) {
    KeyVidPids({"12ab/5678"});
    // The INF has no options string, so only the switch can let it through.
    AddFile("C:\\Windows\\inf\\oem3.inf", Inf("", {"USB\\VID_12AB&PID_5678"}));
    context_.OsCode = kSeven64;
    // Parsed before Collect, which acts on the flag this sets.
    ASSERT_EQ(ParseUninstallSwitches("-skip_inf_validation", &context_), 0);
    Collect(kSeven64);
    EXPECT_EQ(List(context_.FileList), (Strings{"C:\\Windows\\inf\\oem3.pnf", "C:\\Windows\\inf\\oem3.inf"}));
}

// 64-bit INFs list decorated models sections and often have no other: the
// running platform's section is read first, then "NT", then the
// undecorated one.
TEST_F(NtDevicesTest, DecoratedModelsSections) {
    // The head already carries the options marker, so the models sections alone decide whether the
    // INF is taken.
    const std::string head = "[Version]\nSignature=\"$Windows NT$\"\n[Strings]\nVORNOptions=\"uninstallable\"\n";
    struct Case {
        const char *name;
        std::string body;
        INT osCode;
        bool taken;
    };
    // A manufacturer line "Models,NTamd64" points to [Models.NTamd64]. The first section that
    // exists is the only one read: if the platform's section lacks the product's ID, a match in
    // [Models] does not help. Only a missing section passes the search on to the next choice. Each
    // manufacturer line is resolved separately, and without a [Manufacturer] section no models are
    // reached.
    const Case cases[] = {
        {"only NTamd64", "[Manufacturer]\nVORN=Models,NTamd64\n[Models.NTamd64]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven64, true},
        {"NTamd64 with a version", "[Manufacturer]\nVORN=Models,NTamd64.6.1\n[Models.NTamd64.6.1]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven64, true},
        {"only NTamd64 on x86", "[Manufacturer]\nVORN=Models,NTamd64\n[Models.NTamd64]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven32, false},
        {"NTx86 on x86", "[Manufacturer]\nVORN=Models,NTamd64,NTx86\n[Models.NTamd64]\nM=I,USB\\VID_0001&PID_0001\n"
                         "[Models.NTx86]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven32, true},
        {"NT before the undecorated", "[Manufacturer]\nVORN=Models,NT\n[Models]\nM=I,USB\\VID_0001&PID_0001\n"
                                      "[Models.NT]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven64, true},
        {"the platform's section wins over the undecorated",
         "[Manufacturer]\nVORN=Models,NTamd64\n[Models]\nM=I,USB\\VID_12AB&PID_5678\n[Models.NTamd64]\nM=I,USB\\VID_0001&PID_0001\n",
         kSeven64, false},
        {"listed but missing: undecorated", "[Manufacturer]\nVORN=Models,NTamd64\n[Models]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven64, true},
        {"undecorated", "[Manufacturer]\n%Mfg%=Models\n[Models]\n%M%=I,USB\\VID_12AB&PID_5678\n", kSeven64, true},
        {"second manufacturer", "[Manufacturer]\nA=ModelsA\nB=ModelsB,NTamd64\n[ModelsA]\nM=I,USB\\VID_0001&PID_0001\n"
                                "[ModelsB.NTamd64]\nM=I,USB\\VID_12AB&PID_5678\n",
         kSeven64, true},
        {"no manufacturer", "[Models]\nM=I,USB\\VID_12AB&PID_5678\n", kSeven64, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        KeyVidPids({"12ab/5678"});
        AddFile("C:\\Windows\\inf\\oem5.inf", head + c.body);
        Collect(c.osCode);
        // A taken INF adds two entries, itself and its .pnf twin.
        EXPECT_EQ(List(context_.FileList).size(), c.taken ? 2u : 0u);
    }
}

}  // namespace
}  // namespace uninstall_test
