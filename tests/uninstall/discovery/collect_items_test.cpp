// The discovery's own steps: the product key or its fallback, the program's
// Add/Remove Programs entry, the VID/PID and ID lists, the driver files,
// the extra keys, the service keys and the product key's switches.
#include <gtest/gtest.h>

#include "discovery_fixture.h"
#include "uninstall/discovery/discovery_internal.h"

namespace uninstall_test {
namespace {

using Strings = std::vector<std::string>;

class CollectItemsTest : public DiscoveryTest {};

TEST_F(CollectItemsTest, WithoutProductKeyTheInstallDirectoryComesFromTheProductsUninstallEntry) {
    Load(R"(
[Software\Microsoft\Windows\CurrentVersion\Uninstall\ek R47TX]
"UninstallString"="C:\Program Files\VORN\TX47Uninstall.exe"
)");
    Collect(kSeven64);
    EXPECT_STREQ(context_.InstallPath, "C:\\Program Files\\VORN");
    EXPECT_STREQ(context_.ProductKeyPath, kProductKey);
    EXPECT_EQ(List(context_.VidPidList), Strings{"0000"});
    EXPECT_EQ(context_.VidPidFromKey, 0u);
    EXPECT_EQ(List(context_.IdList), Strings{"tx47CR"});
    // The entry is the program's own (its full path), the product key is absent.
    EXPECT_EQ(List(context_.KeyList), Strings{std::string(kUninstallKey) + "\\ek R47TX"});
    EXPECT_EQ(context_.CreatedPathSet, 0u);
}

TEST_F(CollectItemsTest, ProductKeyValues) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"InstallPath"="C:\Program Files\VORN\TX47"
"CreatedPath"="C:\Program Files\VORN"
"VIDPID0000"="1234/5678"
"VIDPID0001"="ABCD"
"VIDPID0003"="2222/3333"
"0000"="C:\Windows\inf\oem12.inf"
"0002"="C:\Windows\inf\oem14.inf"
)");
    // Marked as the product's; they list no device, so the INF scan passes them by.
    AddFile("C:\\Windows\\inf\\oem12.inf", Inf("uninstallable", {}));
    AddFile("C:\\Windows\\inf\\oem14.inf", Inf("uninstallable", {}));
    Collect(kSeven64);
    EXPECT_STREQ(context_.InstallPath, "C:\\Program Files\\VORN\\TX47");
    EXPECT_STREQ(context_.CreatedPath, "C:\\Program Files\\VORN");
    EXPECT_EQ(context_.CreatedPathSet, 1u);
    // Each series ends at its first gap.
    EXPECT_EQ(List(context_.VidPidList), (Strings{"ABCD", "1234/5678"}));
    EXPECT_EQ(context_.VidPidFromKey, 1u);
    EXPECT_EQ(List(context_.FileList), (Strings{"C:\\Windows\\inf\\oem12.pnf", "C:\\Windows\\inf\\oem12.inf"}));
    EXPECT_EQ(List(context_.KeyList), Strings{kProductKey});
}

TEST_F(CollectItemsTest, TheWindows95FamilyGetsNoPnfTwin) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"0000"="C:\Windows\inf\oem3.inf"
)");
    AddFile("C:\\Windows\\inf\\oem3.inf", Inf("uninstallable", {"USB\\VID_1234&PID_5678"}));
    Collect(kWin98se);
    EXPECT_EQ(List(context_.FileList), Strings{"C:\\Windows\\inf\\oem3.inf"});
}

// A VID/PID entry that is not four hex digits, optionally '/' and four
// more, would match far more than the product's devices: it is dropped.
TEST_F(CollectItemsTest, MalformedVidPidValuesAreDropped) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"VIDPID0000"=""
"VIDPID0001"="1234/"
"VIDPID0002"="12/34"
"VIDPID0003"="1234/56789"
"VIDPID0004"="12g4"
"VIDPID0005"="0bda/0001"
)");
    Collect(kSeven64);
    EXPECT_EQ(List(context_.VidPidList), Strings{"0bda/0001"});
    EXPECT_EQ(context_.VidPidFromKey, 1u);
}

// INF values become file deletions: only an installed OEM INF of the
// product, resolved in the INF directory.
TEST_F(CollectItemsTest, InfValuesNameOnlyTheProductsInstalledOemInfs) {
    struct Case {
        const char *value;
        const char *listed;  // null: refused
    };
    const Case cases[] = {
        {"C:\\Windows\\inf\\oem12.inf", "C:\\Windows\\inf\\oem12.inf"},
        {"oem12.inf", "C:\\Windows\\inf\\oem12.inf"},
        {"c:\\windows\\INF\\OEM12.INF", "C:\\Windows\\inf\\OEM12.INF"},
        {"OEM\\..\\..\\System32\\x.sys", nullptr},
        {"C:\\Windows\\inf\\..\\System32\\oem12.inf", nullptr},
        {"C:\\Windows\\System32\\oem12.inf", nullptr},
        {"C:\\Windows\\inf\\usb.inf", nullptr},
        {"C:\\Windows\\inf\\oem12.sys", nullptr},
        {"C:/Windows/inf/oem12.inf", nullptr},
        {"C:\\Windows\\inf\\oem20.inf", nullptr},  // another product's INF
        {"C:\\Windows\\inf\\oem21.inf", "C:\\Windows\\inf\\oem21.inf"},  // lists the product's ID
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        TearDown();
        SetUp();
        AddFile("C:\\Windows\\inf\\oem12.inf", Inf("uninstallable", {}));
        AddFile("C:\\Windows\\inf\\usb.inf", Inf("uninstallable", {}));
        AddFile("C:\\Windows\\inf\\oem20.inf", Inf("", {"USB\\VID_0BDA&PID_0001"}));
        AddFile("C:\\Windows\\inf\\oem21.inf", Inf("", {"USB\\VID_0000&PID_0042"}));
        std::string key = std::string(kHklm) + kProductKey;
        reg().CreateKey(key);
        reg().SetString(key, "0000", std::string(c.value));
        Collect(kWin2k);
        Strings files = List(context_.FileList);
        if (c.listed) {
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(files[1], c.listed);
        } else {
            EXPECT_EQ(files, Strings{});
        }
    }
}

// The twin replaces only a ".inf" extension, never from a '.' in a
// directory name.
TEST_F(CollectItemsTest, PnfTwinReplacesOnlyTheInfExtension) {
    struct Case {
        const char *path;
        Strings listed;
    };
    const Case cases[] = {
        {"C:\\Windows\\inf\\oem1.inf", {"C:\\Windows\\inf\\oem1.pnf", "C:\\Windows\\inf\\oem1.inf"}},
        {"C:\\WIN.NT\\inf\\OEM1.INF", {"C:\\WIN.NT\\inf\\OEM1.pnf", "C:\\WIN.NT\\inf\\OEM1.INF"}},
        {"C:\\dir.v2\\readme", {"C:\\dir.v2\\readme"}},
        {"C:\\dir.v2\\oem1.inf.bak", {"C:\\dir.v2\\oem1.inf.bak"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        UninstallListNode *list = nullptr;
        AddInfAndTwin(&list, c.path, TRUE);
        EXPECT_EQ(List(list), c.listed);
        FreeList(&list);
    }
}

// Only the program's own full path chooses its entry: another product's
// uninstaller of the same file name keeps its entry.
TEST_F(CollectItemsTest, OwnUninstallEntryIsChosenByTheFullPath) {
    struct Case {
        const char *uninstallString;
        bool chosen;
    };
    const Case cases[] = {
        {"C:\\Program Files\\VORN\\TX47Uninstall.exe", true},
        {"c:\\program files\\vorn\\tx47uninstall.EXE", true},
        {"\"C:\\Program Files\\VORN\\TX47Uninstall.exe\"", false},
        {"C:\\Program Files\\VORN\\TX47Uninstall.exe -quiet", false},
        {"C:\\Program Files\\Other\\TX47Uninstall.exe", false},
        {"TX47Uninstall.exe", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uninstallString);
        TearDown();
        SetUp();
        std::string entry = std::string(kHklm) + kUninstallKey + "\\{Some Product}";
        reg().CreateKey(entry);
        reg().SetString(entry, "UninstallString", std::string(c.uninstallString));
        Collect(kSeven64);
        EXPECT_EQ(List(context_.KeyList),
                  c.chosen ? Strings{std::string(kUninstallKey) + "\\{Some Product}"} : Strings{});
    }
}

TEST_F(CollectItemsTest, DriverFilesAreFoundInTheFamilysDirectoriesInOrder) {
    const CHAR *const files[] = {"a.sys", "b.sys", "c.sys", "d.sys", nullptr};
    const CHAR *const second[] = {"e.sys", nullptr};
    record_.DriverFiles = files;
    record_.SecondDriverFiles = second;
    record_.VidPids = nullptr;
    AddFile("C:\\Windows\\System32\\Drivers\\a.sys");
    AddFile("C:\\Windows\\System32\\a.sys");
    AddFile("C:\\Windows\\System32\\b.sys");
    win().AddDirectory("C:\\Windows\\System32\\Drivers\\d.sys");  // a directory counts too
    AddFile("C:\\Windows\\System\\e.sys");                         // not searched on NT
    AddFile("C:\\Windows\\System32\\e.sys");
    Collect(kSeven64);
    EXPECT_EQ(List(context_.FileList), (Strings{"C:\\Windows\\System32\\e.sys", "C:\\Windows\\System32\\Drivers\\d.sys",
                                                "C:\\Windows\\System32\\b.sys", "C:\\Windows\\System32\\Drivers\\a.sys"}));

    FreeUninstallLists(&context_);
    AddFile("C:\\Windows\\System\\Iosubsys\\c.sys");
    Collect(kWin98se);
    EXPECT_EQ(List(context_.FileList),
              (Strings{"C:\\Windows\\System\\e.sys", "C:\\Windows\\System32\\Drivers\\d.sys",
                       "C:\\Windows\\System\\Iosubsys\\c.sys", "C:\\Windows\\System32\\b.sys",
                       "C:\\Windows\\System32\\a.sys"}));
}

TEST_F(CollectItemsTest, ExtraKeysByFamily) {
    const CHAR *const keys[] = {"-Software\\Win95Only", "+Software\\NtOnly", "Software\\Both", nullptr};
    record_.ExtraKeys = keys;
    Collect(kSeven64);
    EXPECT_EQ(List(context_.KeyList), (Strings{"Software\\Both", "Software\\NtOnly"}));
    FreeUninstallLists(&context_);
    Collect(kWinMe);
    EXPECT_EQ(List(context_.KeyList), (Strings{"Software\\Both", "Software\\Win95Only"}));
}

TEST_F(CollectItemsTest, ServiceKeysOfTheDriverFiles) {
    Load(R"(
[System\CurrentControlSet\Services\tx47mdm]
"ImagePath"=expand:"\SystemRoot\System32\drivers\TX47MDM.sys"
[System\CurrentControlSet\Services\tx47bus]
"ImagePath"="tx47bus.sys"
[System\CurrentControlSet\Services\serial]
"ImagePath"="System32\drivers\serial.sys"
[System\CurrentControlSet\Services\tx47extra]
"ImagePath"="System32\drivers\extra.sys"
)");
    const CHAR *const second[] = {"extra.sys", nullptr};
    record_.SecondDriverFiles = second;  // the second list names no services
    Collect(kSeven64);
    EXPECT_EQ(List(context_.KeyList), Strings{"System\\CurrentControlSet\\Services\\tx47mdm"});

    FreeUninstallLists(&context_);
    context_.LeaveServiceRegistryKeys = 1;
    Collect(kSeven64);
    EXPECT_EQ(List(context_.KeyList), Strings{});
}

TEST_F(CollectItemsTest, LeaveServiceRegistryKeyFromTheProductKey) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"UninstallerCmdLineSwitch"="-leaveserviceregistrykey"
[System\CurrentControlSet\Services\tx47mdm]
"ImagePath"="\SystemRoot\System32\drivers\tx47mdm.sys"
)");
    Collect(kSeven64);
    EXPECT_EQ(context_.LeaveServiceRegistryKeys, 1u);
    EXPECT_EQ(List(context_.KeyList), Strings{kProductKey});
}

// An "-ensure_" word that does not name the running Windows ends the scan
// of the product key's switches, not the discovery.
TEST_F(CollectItemsTest, EnsureWordAmongTheProductKeysSwitches) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"UninstallerCmdLineSwitch"="-quiet -ensure_winxp -leave_source"
"VIDPID0000"="1234/5678"
)");
    Collect(kSeven64);
    EXPECT_EQ(context_.Quiet, 1u);
    EXPECT_EQ(context_.LeaveSource, 0u);
    EXPECT_EQ(List(context_.VidPidList), Strings{"1234/5678"});

    FreeUninstallLists(&context_);
    context_.Quiet = 0;
    Collect(8);  // Windows XP: the word holds, the scan goes on
    EXPECT_EQ(context_.Quiet, 1u);
    EXPECT_EQ(context_.LeaveSource, 1u);
}

}  // namespace
}  // namespace uninstall_test
