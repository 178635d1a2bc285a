// The setupapi stand-in's own contract: device information sets over the
// Enum tree and the PnP manager's devices, registry properties, class keys,
// and the INF reader.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/pnp_manager.h"
#include "testkit/machine_test.h"
#include "win32/win32.h"

namespace {

const char kEnum[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

class SetupApiTest : public sim::test::MachineTest {
protected:
    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
    sim::Registry &reg() { return machine().Get<sim::Registry>(); }
    HINF Open(const std::string &text, DWORD style = INF_STYLE_WIN4) {
        win().AddFile("C:\\Windows\\inf\\t.inf", text);
        return SetupOpenInfFileA("C:\\Windows\\inf\\t.inf", nullptr, style, nullptr);
    }
    std::string Field(INFCONTEXT *line, DWORD index) {
        char buffer[256];
        DWORD required = 0;
        if (!SetupGetStringFieldA(line, index, buffer, sizeof buffer, &required)) return "<error>";
        EXPECT_EQ(required, strlen(buffer) + 1);
        return buffer;
    }
};

TEST_F(SetupApiTest, AllClassesListsEveryKnownDevicePresentOnlyThePlugged) {
    reg().SetMultiString(std::string(kEnum) + "USB\\VID_12AB&PID_5678\\1", "HardwareID",
                         {u"USB\\VID_12AB&PID_5678&REV_0001", u"USB\\VID_12AB&PID_5678"});
    auto &pnp = machine().Get<sim::PnpManager>();
    sim::RootDeviceSpec spec;
    spec.deviceId = u"ROOT\\PLUGGED";
    spec.hardwareIds = {u"ROOT\\PLUGGED"};
    ASSERT_NE(pnp.PlugRoot(spec), nullptr);

    auto count = [&](DWORD flags) {
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, flags);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        DWORD n = 0;
        while (SetupDiEnumDeviceInfo(set, n, &data)) ++n;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return n;
    };
    DWORD all = count(DIGCF_ALLCLASSES), present = count(DIGCF_ALLCLASSES | DIGCF_PRESENT);
    EXPECT_EQ(all, present + 1);  // the remembered USB device is not present
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(SetupApiTest, RegistryPropertiesOfADevice) {
    reg().SetMultiString(std::string(kEnum) + "USB\\VID_12AB&PID_5678\\1", "HardwareID",
                         {u"USB\\VID_12AB&PID_5678&REV_0001", u"USB\\VID_12AB&PID_5678"});
    reg().SetString(std::string(kEnum) + "USB\\VID_12AB&PID_5678\\1", "Driver",
                    std::string("{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001"));
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));

    const char ids[] = "USB\\VID_12AB&PID_5678&REV_0001\0USB\\VID_12AB&PID_5678\0";
    BYTE buffer[128];
    DWORD type = 0, required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, buffer, 10, &required));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, sizeof ids);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, &required));
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(memcmp(buffer, ids, sizeof ids), 0);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DRIVER, &type, buffer, sizeof buffer, &required));
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001");
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_MFG, &type, buffer, sizeof buffer, &required));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SetupApiTest, ClassKeyIsOpenedNeverCreated) {
    const GUID modem = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    const std::string classKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                 "{4D36E96D-E325-11CE-BFC1-08002BE10318}";
    HKEY key = SetupDiOpenClassRegKeyExA(&modem, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
    EXPECT_EQ(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_CLASS));
    EXPECT_FALSE(reg().KeyExists(classKey));

    reg().SetString(classKey + "\\0001", "InfPath", std::string("oem3.inf"));
    key = SetupDiOpenClassRegKeyExA(&modem, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
    ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    HKEY instance = nullptr;
    ASSERT_EQ(RegOpenKeyExA(key, "0001", 0, KEY_READ, &instance), ERROR_SUCCESS);
    RegCloseKey(instance);
    RegCloseKey(key);
    EXPECT_EQ(SetupDiOpenClassRegKeyExA(&modem, KEY_READ, 0, nullptr, nullptr), reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FLAGS));
}

TEST_F(SetupApiTest, InfSectionsLinesAndFields) {
    HINF inf = Open(
        "; a comment\n"
        "[Version]\n"
        "Signature = \"$Windows NT$\"\n"
        "[manufacturer]\n"
        "%Mfg% = Models, NTamd64 ; trailing comment\n"
        "[Models]\n"
        "\"Quoted, key\" = Install, \"USB\\VID_12AB&PID_5678\" , ID2\n"
        "NoKey, Second\n"
        "Joined = a, \\\n"
        "   b\n"
        "[Models]\n"
        "Merged = \"say \"\"hi\"\"\", 100%%\n"
        "[Strings]\n"
        "Mfg = \"VORN Inc\"\n");
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    INFCONTEXT line;
    ASSERT_TRUE(SetupFindFirstLineA(inf, "MANUFACTURER", nullptr, &line));
    EXPECT_EQ(Field(&line, 0), "VORN Inc");
    EXPECT_EQ(Field(&line, 1), "Models");
    EXPECT_EQ(Field(&line, 2), "NTamd64");
    EXPECT_FALSE(SetupGetStringFieldA(&line, 3, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupFindNextLine(&line, &line));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LINE_NOT_FOUND));

    ASSERT_TRUE(SetupFindFirstLineA(inf, "Models", nullptr, &line));
    EXPECT_EQ(Field(&line, 0), "Quoted, key");
    EXPECT_EQ(Field(&line, 2), "USB\\VID_12AB&PID_5678");
    EXPECT_EQ(Field(&line, 3), "ID2");
    ASSERT_TRUE(SetupFindNextLine(&line, &line));
    EXPECT_EQ(Field(&line, 0), "");
    EXPECT_EQ(Field(&line, 1), "NoKey");
    EXPECT_EQ(Field(&line, 2), "Second");
    ASSERT_TRUE(SetupFindNextLine(&line, &line));
    EXPECT_EQ(Field(&line, 2), "b");
    ASSERT_TRUE(SetupFindNextLine(&line, &line));  // the repeated section's line
    EXPECT_EQ(Field(&line, 1), "say \"hi\"");
    EXPECT_EQ(Field(&line, 2), "100%");

    ASSERT_TRUE(SetupFindFirstLineA(inf, "Models", "joined", &line));
    EXPECT_EQ(Field(&line, 1), "a");
    EXPECT_FALSE(SetupFindFirstLineA(inf, "Models", "Absent", &line));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LINE_NOT_FOUND));
    EXPECT_FALSE(SetupFindFirstLineA(inf, "Absent", nullptr, &line));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SECTION_NOT_FOUND));

    char small[4];
    DWORD required = 0;
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Strings", "Mfg", &line));
    EXPECT_FALSE(SetupGetStringFieldA(&line, 1, small, sizeof small, &required));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 9u);
    SetupCloseInfFile(inf);
}

TEST_F(SetupApiTest, Windows4InfNeedsItsSignature) {
    EXPECT_EQ(Open("[Version]\nSignature=\"$Unknown$\"\n"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("[Strings]\nA=b\n"), INVALID_HANDLE_VALUE);
    HINF inf = Open("[Version]\nsignature=\"$CHICAGO$\"\n");
    EXPECT_NE(inf, INVALID_HANDLE_VALUE);
    SetupCloseInfFile(inf);
    // A class asked for must be the INF's own.
    win().AddFile("C:\\Windows\\inf\\m.inf", "[Version]\nSignature=\"$Windows NT$\"\nClass=Modem\n");
    EXPECT_EQ(SetupOpenInfFileA("C:\\Windows\\inf\\m.inf", "Ports", INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_MISMATCH));
    inf = SetupOpenInfFileA("C:\\Windows\\inf\\m.inf", "modem", INF_STYLE_WIN4, nullptr);
    EXPECT_NE(inf, INVALID_HANDLE_VALUE);
    SetupCloseInfFile(inf);
    EXPECT_EQ(SetupOpenInfFileA("C:\\Windows\\inf\\missing.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(SetupApiTest, HandlesLeftOpenAreReported) {
    HINF inf = Open("[Version]\nSignature=\"$Windows NT$\"\n");
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    ASSERT_NE(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES), INVALID_HANDLE_VALUE);
    machine().Finish();
    ExpectViolation("handle.win32_leak", 2);
}

}  // namespace

namespace {

class ClassInstallerTest : public SetupApiTest {
protected:
    // One phantom device (an Enum key, no devnode) in a set of all classes.
    HDEVINFO PhantomSet(SP_DEVINFO_DATA *device) {
        reg().SetMultiString(std::string(kEnum) + "USB\\VID_12AB&PID_5678\\1", "HardwareID", {u"USB\\VID_12AB&PID_5678"});
        reg().SetString(std::string(kEnum) + "USB\\VID_12AB&PID_5678\\1", "Driver",
                        std::string("{36FC9E60-C465-11CF-8056-444553540000}\\0004"));
        reg().SetString(std::string(kClass) + "{36FC9E60-C465-11CF-8056-444553540000}\\0004", "InfPath",
                        std::string("oem9.inf"));
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        device->cbSize = sizeof *device;
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, device));
        return set;
    }
    static constexpr const char *kClass = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
};

TEST_F(ClassInstallerTest, PropertyChangeNeedsItsParametersAndRemoveDeletesBothKeys) {
    SP_DEVINFO_DATA device{};
    HDEVINFO set = PhantomSet(&device);
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device));
    EXPECT_EQ(GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);
    SP_PROPCHANGE_PARAMS change{};
    change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_DISABLE;
    change.Scope = DICS_FLAG_GLOBAL;
    EXPECT_FALSE(SetupDiSetClassInstallParamsA(set, &device, &change.ClassInstallHeader, sizeof change - 1));
    ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &device, &change.ClassInstallHeader, sizeof change));
    // A device that is not running is disabled for its next start.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device));
    EXPECT_EQ(reg().GetDword(std::string(kEnum) + "USB\\VID_12AB&PID_5678\\1", "ConfigFlags"), 1u);
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &device, &params));
    EXPECT_EQ(params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT), 0u);
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &device));
    EXPECT_FALSE(reg().KeyExists(std::string(kEnum) + "USB\\VID_12AB&PID_5678"));
    EXPECT_FALSE(reg().KeyExists(std::string(kClass) + "{36FC9E60-C465-11CF-8056-444553540000}\\0004"));
    // The element stays in the set, its device is gone.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &device));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(ClassInstallerTest, OemInfUninstallIsFoundByNameAndRefusedWhileADeviceUsesTheInf) {
    SP_DEVINFO_DATA device{};
    HDEVINFO set = PhantomSet(&device);
    SetupDiDestroyDeviceInfoList(set);
    win().AddFile("C:\\Windows\\inf\\oem9.inf");
    win().AddFile("C:\\Windows\\inf\\oem9.pnf");
    HMODULE setupapi = LoadLibraryA("SETUPAPI.DLL");
    ASSERT_NE(setupapi, nullptr);
    auto uninstall = reinterpret_cast<BOOL(WINAPI *)(PCSTR, DWORD, PVOID)>(
        reinterpret_cast<void *>(GetProcAddress(setupapi, "SetupUninstallOEMInfA")));
    ASSERT_NE(uninstall, nullptr);
    EXPECT_FALSE(uninstall("C:\\Windows\\inf\\oem9.inf", 0, nullptr));  // a bare name only
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(uninstall("oem9.inf", 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INF_IN_USE_BY_DEVICES);
    EXPECT_TRUE(win().Exists("C:\\Windows\\inf\\oem9.inf"));
    EXPECT_TRUE(uninstall("oem9.inf", SUOI_FORCEDELETE, nullptr));
    EXPECT_FALSE(win().Exists("C:\\Windows\\inf\\oem9.inf"));
    EXPECT_FALSE(win().Exists("C:\\Windows\\inf\\oem9.pnf"));
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiRemoveDevice"), nullptr);
    FreeLibrary(setupapi);
    win().Settings().hasSetupUninstallOEMInf = false;
    setupapi = LoadLibraryA("setupapi.dll");
    EXPECT_EQ(GetProcAddress(setupapi, "SetupUninstallOEMInfA"), nullptr);
    FreeLibrary(setupapi);
}

}  // namespace
