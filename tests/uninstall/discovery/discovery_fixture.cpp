/*
 * Sets up a simulated machine and a run context for a discovery test, writes registry, device and
 * INF fixtures into that machine, and copies the resulting linked lists into vectors for
 * comparison. Fixtures go in after SetUp and before Collect, which reads what they put there. The
 * context owns its lists until FreeUninstallLists, so a test that collects twice frees them in
 * between.
 */
#include "discovery_fixture.h"

#include <sstream>

namespace uninstall_test {

void DiscoveryTest::SetUp() {
    MachineTest::SetUp();
    // A copy, so a test can swap the record's arrays without changing TX47ProductRecord for the
    // tests after it.
    record_ = TX47ProductRecord;
    ZeroMemory(&context_, sizeof context_);
    context_.Record = &record_;
    win().Settings().modulePath = kOwnPath;
    win().AddDirectory("C:\\Windows\\inf");
    win().AddDirectory("C:\\Windows\\system32\\drivers");
}

void DiscoveryTest::TearDown() {
    // Tests with case tables call TearDown and SetUp themselves; without this, the zeroing in
    // SetUp would drop the list heads and leak their nodes.
    FreeUninstallLists(&context_);
    MachineTest::TearDown();
}

void DiscoveryTest::Load(const std::string &fixture) {
    std::istringstream in(fixture);
    std::string line, out;
    while (std::getline(in, line)) {
        size_t open = line.find('[');
        // Only a '[' that is the first non-blank character opens a section; a bracket inside a
        // value stays as written.
        if (open != std::string::npos && line.find_first_not_of(" \t") == open)
            line = line.substr(0, open + 1) + kHklm + line.substr(open + 1);
        out += line + "\n";
    }
    reg().Load(out);
}

void DiscoveryTest::AddDevice(const std::string &instancePath, const std::vector<std::u16string> &hardwareIds,
                              const std::string &driver) {
    std::string key = std::string(kHklm) + "System\\CurrentControlSet\\Enum\\" + instancePath;
    reg().CreateKey(key);
    reg().SetMultiString(key, "HardwareID", hardwareIds);
    if (!driver.empty()) reg().SetString(key, "Driver", driver);
}

std::string DiscoveryTest::Inf(const std::string &options, const std::vector<std::string> &hardwareIds) {
    std::string text = "[Version]\nSignature=\"$Windows NT$\"\nClass=Modem\n\n[Manufacturer]\n%Mfg%=Models\n\n[Models]\n";
    for (const auto &id : hardwareIds) text += "%Modem% = Modem_Install, " + id + "\n";
    text += "\n[Strings]\nMfg=\"VORN\"\nModem=\"Handset modem\"\n";
    // The quotes keep a comma inside the value, as in "uninstallable,notinstallonwin2k"; unquoted,
    // INF syntax would split it into two fields.
    if (!options.empty()) text += "VORNOptions=\"" + options + "\"\n";
    return text;
}

void DiscoveryTest::Collect(INT osCode) {
    context_.OsCode = osCode;
    EXPECT_EQ(CollectUninstallItems(&context_), 0);
}

std::vector<std::string> DiscoveryTest::List(const UninstallListNode *list) {
    std::vector<std::string> out;
    for (; list; list = list->Next) out.push_back(list->Text);
    return out;
}

std::vector<std::pair<std::string, std::string>> DiscoveryTest::Values(const UninstallValueNode *list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; list; list = list->Next) out.emplace_back(list->KeyPath, list->ValueName);
    return out;
}

}  // namespace uninstall_test
