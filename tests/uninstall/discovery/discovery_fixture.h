// What the discovery tests share: a machine with the Windows directory and
// the program's path, a run context over a copy of the product record, the
// registry and file fixtures, and the lists read head first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testkit/machine_test.h"
#include "uninstall/discovery/discovery.h"
#include "win32/win32.h"

namespace uninstall_test {

inline const char kHklm[] = "\\Registry\\Machine\\";
inline const char kProductKey[] = "Software\\VORN\\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}";
inline const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline const char kOwnPath[] = "C:\\Program Files\\VORN\\TX47Uninstall.exe";
inline const char kModemClass[] = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";
inline const char kMarker[] = "{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}";

// Windows 7 x64, Windows 2000, Windows 98 SE, Windows Me.
enum : INT { kSeven64 = 16, kSeven32 = 15, kWin2k = 7, kWin98se = 4, kWinMe = 5 };

class DiscoveryTest : public sim::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
    sim::Registry &reg() { return machine().Get<sim::Registry>(); }
    // Registry fixture text whose section paths are below HKEY_LOCAL_MACHINE
    // ("[Software\\VORN]" stands for "[\\Registry\\Machine\\Software\\VORN]").
    void Load(const std::string &fixture);
    // A device the system knows (present or not): its Enum key with its
    // hardware IDs and driver-key name.
    void AddDevice(const std::string &instancePath, const std::vector<std::u16string> &hardwareIds,
                   const std::string &driver = "");
    void AddFile(const std::string &path, const std::string &content = "") { win().AddFile(path, content); }
    // A Windows 4 INF with the given options string (none when empty) and
    // one models line per hardware ID, in an undecorated "Models" section.
    static std::string Inf(const std::string &options, const std::vector<std::string> &hardwareIds);

    // Runs the whole discovery on the context.
    void Collect(INT osCode);
    static std::vector<std::string> List(const UninstallListNode *list);
    static std::vector<std::pair<std::string, std::string>> Values(const UninstallValueNode *list);

    ProductRecord record_;
    UninstallContext context_;
};

}  // namespace uninstall_test
