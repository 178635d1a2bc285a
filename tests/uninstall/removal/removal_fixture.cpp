/*
 * Builds the simulated machine that the removal tests run on and compares its state before and
 * after a run. SetUp installs the recording test driver, so a device plugged later with the
 * matching hardware ID is started by it. Tests then write undo records, other software's traces or
 * a run context, take a snapshot or file list, call the removal code and hand the earlier state to
 * the Expect methods. The set of devices that may not be disabled is shared between the fixture
 * and the driver's callback, and is emptied for each test.
 */
#include "removal/removal_fixture.h"

#include <algorithm>
#include <set>

#include "sim/io_manager.h"
#include "tests/framework/support/test_driver.h"

namespace uninstall_test {

namespace {

const GUID kProductInterface = {0x5D3A9F14, 0x7C2B, 0x4E81, {0x9B, 0x6D, 0x0A, 0x4F, 0x2C, 0x8E, 0x71, 0x35}};
const GUID kTestClassGuid = {0x6E7A2C41, 0x1B5D, 0x4F3A, {0x9C, 0x8E, 0x2D, 0x4B, 0x6A, 0x8F, 0x0C, 0x13}};

// Kept at file level because the driver callback is a plain function with no access to the fixture
// object. Holds full instance paths such as ROOT\TX47T\0001.
std::set<std::string> notDisableable;

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && sim::Win32::Upper(text.substr(0, prefix.size())) == sim::Win32::Upper(prefix);
}

// The first two characters of a diff line are its change mark and are skipped; the registry path
// follows. Case is ignored, as registry names are.
bool Under(const std::string &diffLine, const std::vector<std::string> &places) {
    const std::string path = diffLine.substr(2);
    return std::any_of(places.begin(), places.end(), [&](const std::string &p) { return StartsWithNoCase(path, p); });
}

// The request may arrive at any device object of the stack, so the instance path is looked up from
// the bottom one. The flag is OR-ed in, which keeps state bits already set in the request.
NTSTATUS QueryPnpDeviceState(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION) {
    auto &io = sim::CurrentMachine().Get<sim::IoManager>();
    std::string instance = sim::Registry::Narrow(io.InstancePath(io.BottomOfStack(device)));
    if (notDisableable.count(instance)) irp->IoStatus.Information |= PNP_DEVICE_NOT_DISABLEABLE;
    return STATUS_SUCCESS;
}

}  // namespace

// Little-endian, as the registry stores a REG_DWORD: 65535 becomes FF FF 00 00.
std::vector<uint8_t> Dword(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Gives each character a zero high byte, which is UTF-16LE for ASCII text: "65535" becomes ten
// bytes. A terminator is present only if the caller's string contains a NUL character.
std::vector<uint8_t> Text(const std::string &text) {
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    return out;
}

// The base class goes first because machine() comes from it. The framework state is reset before
// the interface, behaviour and callback are set, so that nothing from an earlier test stays and
// the new settings are not lost.
void RemovalTest::SetUp() {
    DiscoveryTest::SetUp();
    notDisableable.clear();
    fwtest::Reset();
    fwtest::SetInterfaces({&kProductInterface});
    fwtest::state.behaviour.registerInterfaces = true;
    fwtest::state.descriptor.QueryPnpDeviceState = QueryPnpDeviceState;
    pnp = &machine().Get<sim::PnpManager>();
    sim::InstallEntry entry;
    entry.ids = {u"ROOT\\TX47T"};
    entry.service = "tx47t";
    entry.entry = fwtest::DriverEntry;
    entry.classGuid = kTestClassGuid;
    entry.className = "TestClass";
    entry.description = "Framework test device";
    pnp->Install(entry);
}

// The hardware ID equals the one in the entry that SetUp installed, which is how the manager finds
// the test driver for it.
sim::DevNode *RemovalTest::PlugTestDevice(const std::string &instance) {
    sim::RootDeviceSpec spec;
    spec.deviceId = u"ROOT\\TX47T";
    spec.instanceId = sim::Registry::Widen(instance);
    spec.hardwareIds = {u"ROOT\\TX47T"};
    spec.description = u"Framework test device";
    return pnp->PlugRoot(spec);
}

// The set is searched by exact text, so the instance must be spelled as it will be when plugged.
void RemovalTest::NotDisableable(const std::string &instance) { notDisableable.insert("ROOT\\TX47T\\" + instance); }

std::string RemovalTest::EnumKey(const sim::DevNode *node) const { return pnp->EnumKey(node); }
std::string RemovalTest::DriverKeyPath(const sim::DevNode *node) const { return pnp->DriverKey(node); }

void RemovalTest::Record(const std::string &driverKey, const std::string &recordName, uint32_t type,
                         const std::vector<uint8_t> &newData, std::optional<std::vector<uint8_t>> oldData,
                         uint32_t oldType) {
    // Both record keys are created even without old data, so a setting that had no value before
    // shows up as a name missing from the original values, not as a missing key.
    std::string base = std::string(kHklm) + driverKey;
    reg().CreateKey(base + "\\SystemUpdates_NewValues");
    reg().CreateKey(base + "\\SystemUpdates_OriginalValues");
    reg().SetValue(base + "\\SystemUpdates_NewValues", recordName, type, newData);
    // An old type of 0 means "same type as the new data". REG_NONE is also 0, so an old value of
    // that type cannot be written through this method.
    if (oldData) reg().SetValue(base + "\\SystemUpdates_OriginalValues", recordName, oldType ? oldType : type, *oldData);
}

void RemovalTest::OtherSoftware() {
    Load(std::string(R"(
[Software\Microsoft\Windows\CurrentVersion\Uninstall\Other]
"UninstallString"="C:\\Other\\uninstall.exe"
[System\CurrentControlSet\Control\UsbFlags]
"IgnoreHWSerNum0BDA8153"=hex:01
[SOFTWARE\Microsoft\Windows\CurrentVersion]
"ProgramFilesDir"="C:\\Program Files"
[SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce]
[System\CurrentControlSet\Control\Session Manager]
)"));
    for (const char *f : {"C:\\Windows\\system32\\drivers\\usbser.sys", "C:\\Windows\\inf\\oem6.inf", "C:\\Other\\uninstall.exe"})
        AddFile(f);
}

void RemovalTest::NtContext() {
    context_.OsCode = kSeven64;
    StoreProgramPaths(&context_);
    // Spelled in lower case on purpose of matching: the plugged device reports ROOT\TX47T.
    AddListText(&context_.IdList, "root\\tx47t");
}

std::set<std::string> RemovalTest::Files(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &name : win().List(dir)) {
        std::string path = dir + "\\" + name;
        out.insert(path);
        // Every name is searched as if it were a directory; one with nothing below it just adds no
        // more paths.
        for (const auto &p : Files(path)) out.insert(p);
    }
    return out;
}

void RemovalTest::ExpectChangedOnlyAt(const sim::RegistrySnapshot &before, const std::vector<std::string> &places) {
    // Walks the differences between the two snapshots; each one outside the places fails on its
    // own and prints its line.
    for (const std::string &line : sim::Registry::Diff(before, reg().Snapshot())) EXPECT_TRUE(Under(line, places)) << line;
}

void RemovalTest::ExpectUnchangedAt(const sim::RegistrySnapshot &before, const std::vector<std::string> &places) {
    for (const std::string &line : sim::Registry::Diff(before, reg().Snapshot())) EXPECT_FALSE(Under(line, places)) << line;
}

void RemovalTest::ExpectFilesGone(const std::set<std::string> &before, const std::vector<std::string> &gone) {
    std::set<std::string> after = Files("C:");
    std::vector<std::string> missing;
    // Both sets are sorted, which set_difference and includes need. The missing paths come out in
    // the same order, so `gone` must be given sorted, and `before` must come from Files("C:") as
    // well.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(missing));
    EXPECT_EQ(missing, gone);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
}

std::vector<std::string> RemovalTest::PendingDeletions() {
    std::vector<std::string> out;
    for (const auto &r : win().PendingRenames()) out.push_back(r.from);
    return out;
}

}  // namespace uninstall_test
