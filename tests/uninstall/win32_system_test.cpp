// The Win32 system pieces' contract: the named mutex, the version and
// native-architecture lookup, the module path, and the user-interface record
// and script.
#include <gtest/gtest.h>

#include "testkit/machine_test.h"
#include "win32/win32.h"

namespace {

class Win32SystemTest : public sim::test::MachineTest {
protected:
    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
};

TEST_F(Win32SystemTest, NamedMutexReportsAnExistingName) {
    HANDLE first = CreateMutexA(nullptr, FALSE, "{guid}");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE second = CreateMutexA(nullptr, FALSE, "{guid}");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(first));
    HANDLE again = CreateMutexA(nullptr, FALSE, "{guid}");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(again);
    win().HoldMutex("{other}");
    CloseHandle(CreateMutexA(nullptr, FALSE, "{other}"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    win().Settings().mutexCreateError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "{guid}"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(Win32SystemTest, UnclosedHandleIsReported) {
    CreateMutexA(nullptr, FALSE, "{leak}");
    machine().Finish();
    ExpectViolation("handle.win32_leak");
}

TEST_F(Win32SystemTest, GetNativeSystemInfoIsFoundByNameOrMissing) {
    typedef void(WINAPI * Routine)(LPSYSTEM_INFO);
    HMODULE k = LoadLibraryA("C:\\Windows\\system32\\kernel32.dll");
    ASSERT_NE(k, nullptr);
    FARPROC p = GetProcAddress(k, "GetNativeSystemInfo");
    ASSERT_NE(p, nullptr);
    SYSTEM_INFO info;
    reinterpret_cast<Routine>(reinterpret_cast<void *>(p))(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    win().Settings().hasGetNativeSystemInfo = false;
    EXPECT_EQ(GetProcAddress(k, "GetNativeSystemInfo"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(k));
    EXPECT_EQ(LoadLibraryA("C:\\elsewhere\\kernel32.dll"), nullptr);
}

TEST_F(Win32SystemTest, ModuleFileNameIsCutToTheBuffer) {
    CHAR path[8];
    EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof path), DWORD(sizeof path));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_STREQ(path, "C:\\Prog");
    CHAR full[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameA(nullptr, full, sizeof full), strlen("C:\\Program Files\\VORN\\TX47Uninstall.exe"));
}

TEST_F(Win32SystemTest, UnscriptedMessageBoxFailsTheTest) {
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OK), 0);
    ExpectViolation("win32.unscripted_messagebox");
    win().AnswerMessageBox(IDCANCEL);
    EXPECT_EQ(MessageBoxA(nullptr, "t\x83\x41", "c", MB_OKCANCEL | MB_ICONWARNING), IDCANCEL);
    ASSERT_EQ(win().MessageBoxes().size(), 2u);
    EXPECT_EQ(win().MessageBoxes()[1].text, "t\x83\x41");
    EXPECT_EQ(win().MessageBoxes()[1].type, UINT(MB_OKCANCEL | MB_ICONWARNING));
}

TEST_F(Win32SystemTest, ForcedRestartNeedsTheShutdownPrivilege) {
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PRIVILEGE_NOT_HELD));
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid));
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(token);
    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    ASSERT_EQ(win().Shutdowns().size(), 2u);
    EXPECT_TRUE(win().Shutdowns()[1].succeeded);
}

}  // namespace
