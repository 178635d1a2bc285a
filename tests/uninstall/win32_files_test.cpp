// The Win32 file tree's contract: read-only and in-use files, searches with
// "." and "..", short names, the delay-until-reboot list and profile files
// with duplicate keys.
#include <gtest/gtest.h>

#include "testkit/machine_test.h"
#include "win32/win32.h"

namespace {

class Win32FilesTest : public sim::test::MachineTest {
protected:
    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
};

TEST_F(Win32FilesTest, ReadOnlyFileCannotBeDeletedUntilItsAttributesAreCleared) {
    win().AddFile("C:\\Program Files\\VORN\\tx47.inf", "x", FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(DeleteFileA("c:\\program files\\vorn\\TX47.INF"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\VORN\\tx47.inf"), DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(SetFileAttributesA("C:\\Program Files\\VORN\\tx47.inf", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\VORN\\tx47.inf"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA("C:\\Program Files\\VORN\\tx47.inf"));
    EXPECT_FALSE(win().Exists("C:\\Program Files\\VORN\\tx47.inf"));
}

TEST_F(Win32FilesTest, DeletionErrors) {
    win().AddFile("C:\\d\\busy.sys");
    win().SetInUse("C:\\d\\busy.sys", true);
    struct Case {
        const char *path;
        DWORD error;
    };
    for (Case c : {Case{"C:\\d\\busy.sys", ERROR_SHARING_VIOLATION}, Case{"C:\\d\\none.sys", ERROR_FILE_NOT_FOUND},
                   Case{"C:\\nodir\\x.sys", ERROR_PATH_NOT_FOUND}, Case{"C:\\d", ERROR_ACCESS_DENIED},
                   Case{"Q:\\x.sys", ERROR_PATH_NOT_FOUND}}) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(DeleteFileA(c.path));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(RemoveDirectoryA("C:\\d"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
}

TEST_F(Win32FilesTest, SearchListsDotEntriesThenMatchesAndEndsWithNoMoreFiles) {
    win().AddFile("C:\\inf\\oem2.inf");
    win().AddFile("C:\\inf\\OEM1.INF");
    win().AddFile("C:\\inf\\oem1.pnf");
    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"C:\\inf\\*.*", {".", "..", "OEM1.INF", "oem1.pnf", "oem2.inf"}},
        {"C:\\inf\\oem*.inf", {"OEM1.INF", "oem2.inf"}},
        {"C:\\inf\\oem?.pnf", {"oem1.pnf"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA(c.pattern, &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<std::string> names{data.cFileName};
        while (FindNextFileA(h, &data)) names.push_back(data.cFileName);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        EXPECT_EQ(names, c.names);
    }
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA("C:\\inf\\*.sys", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileA("C:\\none\\*.*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(Win32FilesTest, ShortNames) {
    win().AddFile("C:\\Program Files\\VORN\\TX47Uninstall.exe");
    win().SetShortName("C:\\Program Files", "PROGRA~2");
    CHAR shortPath[MAX_PATH];
    EXPECT_EQ(GetShortPathNameA("C:\\Program Files\\VORN\\TX47Uninstall.exe", shortPath, sizeof shortPath),
              strlen("C:\\PROGRA~2\\VORN\\TX47UN~1.EXE"));
    EXPECT_STREQ(shortPath, "C:\\PROGRA~2\\VORN\\TX47UN~1.EXE");
    EXPECT_EQ(GetShortPathNameA("C:\\Program Files\\none.exe", shortPath, sizeof shortPath), 0u);
}

TEST_F(Win32FilesTest, DelayUntilRebootListKeepsOrderAndNeedsAnAdministrator) {
    win().AddFile("C:\\Windows\\system32\\drivers\\tx47bus.sys");
    EXPECT_TRUE(MoveFileExA("C:\\Windows\\system32\\drivers\\tx47bus.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(MoveFileExA("C:\\Program Files\\VORN", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(MoveFileExA("C:\\a.tmp", "C:\\b.tmp", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    auto list = win().PendingRenames();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].from, "\\??\\C:\\Windows\\system32\\drivers\\tx47bus.sys");
    EXPECT_EQ(list[0].to, "");
    EXPECT_EQ(list[1].from, "\\??\\C:\\Program Files\\VORN");
    EXPECT_EQ(list[2].to, "!\\??\\C:\\b.tmp");
    // The file itself stays until the restart.
    EXPECT_TRUE(win().Exists("C:\\Windows\\system32\\drivers\\tx47bus.sys"));

    win().SetAdministrator(sim::AdminToken::DenyOnly);
    EXPECT_FALSE(MoveFileExA("C:\\x.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(win().PendingRenames().size(), 3u);
}

TEST_F(Win32FilesTest, ProfileFilesKeepDuplicateKeys) {
    win().AddFile("C:\\Windows\\wininit.ini", "[rename]\r\nNUL=C:\\A.TMP\r\nNUL=C:\\B.TMP\r\n");
    CHAR value[64];
    EXPECT_EQ(GetPrivateProfileStringA("rename", "nul", "", value, sizeof value, "wininit.ini"), 8u);
    EXPECT_STREQ(value, "C:\\A.TMP");
    // A write replaces the first of the name and leaves the later one.
    EXPECT_TRUE(WritePrivateProfileStringA("rename", "NUL", "C:\\C.TMP", "C:\\Windows\\wininit.ini"));
    EXPECT_EQ(*win().FileContent("C:\\Windows\\wininit.ini"), "[rename]\r\nNUL=C:\\C.TMP\r\nNUL=C:\\B.TMP\r\n");
    CHAR section[128];
    DWORD n = GetPrivateProfileSectionA("RENAME", section, sizeof section, "wininit.ini");
    EXPECT_EQ(std::string(section, n), std::string("NUL=C:\\C.TMP\0NUL=C:\\B.TMP\0", 26));
    // A section write keeps every line it is given, duplicates included.
    EXPECT_TRUE(WritePrivateProfileSectionA("rename", "C:\\J1.TMP=C:\\X\0NUL=C:\\J1.TMP\0NUL=C:\\J2.TMP\0\0",
                                            "wininit.ini"));
    EXPECT_EQ(*win().FileContent("C:\\Windows\\wininit.ini"),
              "[rename]\r\nC:\\J1.TMP=C:\\X\r\nNUL=C:\\J1.TMP\r\nNUL=C:\\J2.TMP\r\n");
    EXPECT_EQ(GetPrivateProfileStringA("none", "key", "def  ", value, sizeof value, "wininit.ini"), 3u);
    EXPECT_STREQ(value, "def");
    EXPECT_TRUE(WritePrivateProfileStringA("new", "k", "v", "wininit.ini"));
    EXPECT_EQ(GetPrivateProfileStringA("new", "k", "", value, sizeof value, "wininit.ini"), 1u);
}

}  // namespace

namespace {

class JunctionTest : public sim::test::MachineTest {
protected:
    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
};

TEST_F(JunctionTest, PathsThroughAJunctionReachItsTargetAndRemovingItRemovesTheLinkOnly) {
    win().AddFile("C:\\Data\\keep.txt");
    win().AddJunction("C:\\App\\link", "C:\\Data");
    DWORD attributes = GetFileAttributesA("C:\\App\\link");
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
              DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("C:\\App\\link\\*.*", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    bool sawTarget = false;
    do sawTarget |= strcmp(found.cFileName, "keep.txt") == 0;
    while (FindNextFileA(search, &found));
    FindClose(search);
    EXPECT_TRUE(sawTarget);
    EXPECT_TRUE(SetFileAttributesA("C:\\App\\link", FILE_ATTRIBUTE_NORMAL));
    EXPECT_NE(GetFileAttributesA("C:\\App\\link") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_TRUE(RemoveDirectoryA("C:\\App\\link"));
    EXPECT_TRUE(win().Exists("C:\\Data\\keep.txt"));
}

}  // namespace
