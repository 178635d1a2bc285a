// File removal: driver and INF files by Windows version, the install
// directory with its switches, the deferred list and its order, junctions,
// refused install directories, and the 95 family's deletion at the next
// start.
#include <gtest/gtest.h>

#include "removal/removal_fixture.h"

namespace uninstall_test {
namespace {

const char kInstall[] = "C:\\Program Files\\VORN\\TX47";
const char kRunOnce[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

class FilesTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        win().Settings().modulePath = std::string(kInstall) + "\\TX47Uninstall.exe";
        context_.OsCode = kSeven64;
        StoreProgramPaths(&context_);
        Load(R"(
[SOFTWARE\Microsoft\Windows\CurrentVersion]
"ProgramFilesDir"="C:\\Program Files"
[SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList]
"ProfilesDirectory"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,44,00,72,00,69,00,76,00,65,00,25,00,5c,00,55,00,73,00,65,00,72,00,73,00,00,00
[SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-21-1-2-3-1001]
"ProfileImagePath"="C:\\Users\\bob"
)");
    }
    void Install(const std::string &path) { StringCchCopyA(context_.InstallPath, MAX_PATH, path.c_str()); }
    void Created(const std::string &path) {
        StringCchCopyA(context_.CreatedPath, MAX_PATH, path.c_str());
        context_.CreatedPathSet = 1;
    }
    std::vector<std::string> Pending() const {
        std::vector<std::string> out;
        for (const auto &r : const_cast<FilesTest *>(this)->win().PendingRenames()) out.push_back(r.from);
        return out;
    }
    // The install directory step as the worker runs it.
    BOOL EmptyAndSchedule() {
        UninstallListNode *deferred = nullptr;
        BOOL searched = FALSE;
        BOOL complete = EmptyInstallDirectory(&context_, &deferred, &searched);
        if (searched && deferred) ScheduleDeleteAtReboot(deferred, context_.OsCode);
        FreeList(&deferred);
        return complete;
    }
};

TEST_F(FilesTest, InfFilesLeaveThroughTheSystemFromVistaOnAndAsFilesBefore) {
    struct Case {
        const char *name;
        INT osCode;
        bool uninstallRoutine;
        bool infGone, pnfGone;
    };
    const Case cases[] = {
        {"Windows 7: the INF's bare name to SetupUninstallOEMInfA, which takes the twin", kSeven64, true, true, true},
        {"Windows XP: both deleted as files", 8, true, true, true},
        {"Windows 7 without the routine: the INF is skipped, its twin too", kSeven64, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        win().Settings().hasSetupUninstallOEMInf = c.uninstallRoutine;
        AddFile("C:\\Windows\\inf\\oem12.inf", "[Version]\n");
        win().AddFile("C:\\Windows\\inf\\oem12.pnf", "", FILE_ATTRIBUTE_READONLY);
        AddListText(&context_.FileList, "C:\\Windows\\inf\\oem12.inf");
        AddListText(&context_.FileList, "C:\\Windows\\inf\\oem12.pnf");
        context_.OsCode = c.osCode;
        UninstallListNode *deferred = nullptr;
        EXPECT_TRUE(DeleteInstalledFiles(&context_, &deferred));
        EXPECT_EQ(deferred, nullptr);
        EXPECT_EQ(!win().Exists("C:\\Windows\\inf\\oem12.inf"), c.infGone);
        EXPECT_EQ(!win().Exists("C:\\Windows\\inf\\oem12.pnf"), c.pnfGone);
        FreeList(&context_.FileList);
    }
}

TEST_F(FilesTest, FilesInUseWaitForTheNextStart) {
    AddFile("C:\\Windows\\system32\\drivers\\tx47bus.sys");
    win().SetInUse("C:\\Windows\\system32\\drivers\\tx47bus.sys", true);
    AddFile("C:\\Windows\\inf\\oem3.inf");
    AddFile("C:\\Windows\\inf\\oem3.pnf");
    // A device whose removal waits for the restart still uses the INF.
    AddDevice("USB\\VID_1234&PID_47B0\\1", {u"USB\\VID_1234&PID_47B0"}, "{36FC9E60-C465-11CF-8056-444553540000}\\0001");
    reg().SetString(std::string(kHklm) + "System\\CurrentControlSet\\Control\\Class\\"
                                         "{36FC9E60-C465-11CF-8056-444553540000}\\0001",
                    "InfPath", std::string("oem3.inf"));
    AddListText(&context_.FileList, "C:\\Windows\\system32\\drivers\\tx47bus.sys");
    AddListText(&context_.FileList, "C:\\Windows\\inf\\oem3.inf");
    UninstallListNode *deferred = nullptr;
    EXPECT_TRUE(DeleteInstalledFiles(&context_, &deferred));
    EXPECT_EQ(List(deferred), (std::vector<std::string>{"C:\\Windows\\system32\\drivers\\tx47bus.sys",
                                                       "C:\\Windows\\inf\\oem3.pnf", "C:\\Windows\\inf\\oem3.inf"}));
    FreeList(&deferred);
}

TEST_F(FilesTest, TheOwnFileTheBusyOnesTheInstallDirectoryAndTheCreatedOnesWaitInThisOrder) {
    for (const char *created : {"C:\\Program Files\\VORN", "c:\\PROGRAM FILES\\vorn\\"}) {
        SCOPED_TRACE(created);
        AddFile(std::string(kInstall) + "\\a.txt");
        AddFile(std::string(kInstall) + "\\busy.dll");
        win().SetInUse(std::string(kInstall) + "\\busy.dll", true);
        AddFile(std::string(kInstall) + "\\TX47Uninstall.exe");
        AddFile(std::string(kInstall) + "\\Docs\\readme.txt");
        Install(kInstall);
        Created(created);
        reg().DeleteValue("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager",
                          "PendingFileRenameOperations");
        EXPECT_TRUE(EmptyAndSchedule());
        EXPECT_FALSE(win().Exists(std::string(kInstall) + "\\a.txt"));
        EXPECT_FALSE(win().Exists(std::string(kInstall) + "\\Docs"));
        EXPECT_EQ(Pending(), (std::vector<std::string>{"\\??\\C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe",
                                                       "\\??\\C:\\Program Files\\VORN\\TX47\\busy.dll",
                                                       "\\??\\C:\\Program Files\\VORN\\TX47",
                                                       "\\??\\C:\\Program Files\\VORN"}));
        win().SetInUse(std::string(kInstall) + "\\busy.dll", false);
    }
}

TEST_F(FilesTest, ACreatedDirectoryOutsideTheInstallDirectorySchedulesNoDirectory) {
    AddFile(std::string(kInstall) + "\\TX47Uninstall.exe");
    Install(kInstall);
    Created("C:\\Program Files\\VORNX");
    EmptyAndSchedule();
    EXPECT_EQ(Pending(), (std::vector<std::string>{"\\??\\C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe"}));
}

TEST_F(FilesTest, LeaveSourceKeepsTheDirectoryAndPrefixOnlyItsOtherFiles) {
    AddFile(std::string(kInstall) + "\\tx47mdm.sys");
    AddFile(std::string(kInstall) + "\\notes.txt");
    Install(kInstall);
    context_.LeaveSource = 1;
    EXPECT_TRUE(EmptyAndSchedule());
    EXPECT_TRUE(win().Exists(std::string(kInstall) + "\\tx47mdm.sys"));
    context_.LeaveSource = 0;
    context_.PrefixOnly = 1;
    EXPECT_TRUE(EmptyAndSchedule());
    EXPECT_FALSE(win().Exists(std::string(kInstall) + "\\tx47mdm.sys"));
    EXPECT_TRUE(win().Exists(std::string(kInstall) + "\\notes.txt"));
    // Nothing left with the prefix: the search finds nothing and nothing is scheduled.
    Created("C:\\Program Files\\VORN");
    EXPECT_TRUE(EmptyAndSchedule());
    EXPECT_TRUE(Pending().empty());
}

TEST_F(FilesTest, AJunctionInsideIsRemovedAsALinkAndItsTargetKept) {
    AddFile("C:\\Data\\keep.txt");
    win().AddJunction(std::string(kInstall) + "\\link", "C:\\Data");
    Install(kInstall);
    EXPECT_TRUE(EmptyAndSchedule());
    EXPECT_FALSE(win().Exists(std::string(kInstall) + "\\link"));
    EXPECT_TRUE(win().Exists("C:\\Data\\keep.txt"));
}

TEST_F(FilesTest, InstallDirectoriesThatAreNotTheProductsAreRefused) {
    AddFile("C:\\Data\\keep.txt");
    win().AddJunction("C:\\Program Files\\Linked", "C:\\Data");
    const char *refused[] = {
        "C:\\Windows\\System32",  // an uninstall string "C:\Windows\System32\msiexec.exe /x{...}" cut at its '\'
        "C:\\",
        "C:",
        "C:\\Windows",
        "c:\\windows\\inf",
        "C:\\Program Files",
        "C:\\Program Files\\",
        "C:\\Users",
        "C:\\Users\\bob",
        "C:\\Program Files\\VORN\\..\\..\\Windows",
        "C:\\Program Files\\Linked",
        "C:\\Program Files\\Linked\\Sub",
        "\\\\server\\share\\VORN",
        "Program Files\\VORN",
    };
    for (const char *path : refused) {
        SCOPED_TRACE(path);
        Install(path);
        EXPECT_FALSE(EmptyAndSchedule());
        EXPECT_TRUE(win().Exists("C:\\Data\\keep.txt"));
        EXPECT_TRUE(win().Exists("C:\\Windows\\system32\\kernel32.dll"));
        EXPECT_TRUE(Pending().empty());
    }
}

TEST_F(FilesTest, ARefusedInstallDirectoryFailsTheRun) {
    AddFile("C:\\Windows\\system32\\msiexec.exe");
    Install("C:\\Windows\\System32");
    context_.OsCode = kSeven64;
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_NOT_REMOVED);
    EXPECT_TRUE(win().Exists("C:\\Windows\\system32\\msiexec.exe"));
}

TEST_F(FilesTest, DirectoryFilesAreOneLevelDeep) {
    win().AddFile("C:\\Program Files\\VORN\\TX47\\Docs\\a.txt", "", FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(DeleteDirectoryFiles("C:\\Program Files\\VORN\\TX47\\Docs", FILE_ATTRIBUTE_DIRECTORY));
    AddFile("C:\\Program Files\\VORN\\TX47\\Docs\\Inner\\b.txt");
    AddFile("C:\\Program Files\\VORN\\TX47\\Docs\\c.txt");
    EXPECT_FALSE(DeleteDirectoryFiles("C:\\Program Files\\VORN\\TX47\\Docs", FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(win().Exists("C:\\Program Files\\VORN\\TX47\\Docs\\Inner\\b.txt"));
    EXPECT_FALSE(win().Exists("C:\\Program Files\\VORN\\TX47\\Docs\\c.txt"));
    EXPECT_FALSE(DeleteDirectoryFiles("C:\\Program Files\\VORN\\TX47\\Docs\\c.txt", FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FilesTest, The95FamilyNumbersEveryEntryAndKeepsEachFilesPairOfRenameLines) {
    context_.OsCode = kWin98se;
    reg().CreateKey(kRunOnce);
    AddFile("C:\\Windows\\wininit.ini", "[rename]\r\nNUL=C:\\OLDFILE.TMP\r\n");
    AddFile("C:\\Program Files\\VORN\\TX47\\TX47MDM.SYS");
    AddFile("D:\\VORN\\HANDSET.DLL");
    win().AddDirectory("C:\\Program Files\\VORN\\TX47");
    UninstallListNode *deferred = nullptr;
    // Walked from the head: the two files, a file that is gone, the directory.
    AddListText(&deferred, "C:\\Program Files\\VORN\\TX47");
    AddListText(&deferred, "C:\\Program Files\\VORN\\gone.txt");
    AddListText(&deferred, "D:\\VORN\\HANDSET.DLL");
    AddListText(&deferred, "C:\\Program Files\\VORN\\TX47\\TX47MDM.SYS");
    EXPECT_FALSE(ScheduleDeleteAtReboot(deferred, context_.OsCode));  // the gone one has no short form
    FreeList(&deferred);
    EXPECT_EQ(*win().FileContent("C:\\Windows\\wininit.ini"),
              "[rename]\r\nNUL=C:\\OLDFILE.TMP\r\n"
              "C:\\JUNKXXXX0.TMP=C:\\PROGRA~1\\VORN\\TX47\\TX47MDM.SYS\r\nNUL=C:\\JUNKXXXX0.TMP\r\n"
              "D:\\JUNKXXXX1.TMP=D:\\VORN\\HANDSET.DLL\r\nNUL=D:\\JUNKXXXX1.TMP\r\n");
    EXPECT_EQ(reg().GetString(kRunOnce, "REVDIR3"),
              sim::Registry::Widen("C:\\Windows\\COMMAND.COM /C RMDIR \"C:\\PROGRA~1\\VORN\\TX47\""));
    EXPECT_EQ(reg().ValueNames(kRunOnce), std::vector<std::string>{"REVDIR3"});
}

}  // namespace
}  // namespace uninstall_test
