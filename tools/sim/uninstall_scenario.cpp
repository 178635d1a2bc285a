// The uninstall scenario: tx47bus drives the composite handset with its
// system-setting fixes switched on, so its device add changes the settings
// and writes the undo record; the installer's files, keys and INF are in
// place with two network components, and the host-built uninstaller runs
// through its entry with a person's answers (OK to the question, Start in
// the dialog, Retry while another program holds the network configuration,
// OK to the result). Then what changed, the fixed settings as the run left
// them, and the verifier's verdict. The
// product's texts are code page 932; they are printed as UTF-8.
#include "uninstall_scenario.h"

#include <iconv.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "companion.h"
#include "kernel/pnp_manager.h"
#include "report.h"
#include "tx47bus/tx47bus_descriptor.h"
#include "uninstall/main/uninstall_context.h"
#include "usb/handset_model.h"
#include "usb/hub.h"
#include "win32/netcfg.h"
#include "win32/win32.h"

namespace simulate {

namespace {

const char kHklm[] = "\\Registry\\Machine\\";
const char kProgram[] = "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe";
// Both lists end in nullptr because they stand in for the product record's own lists, which carry
// no count. The names must match the ids passed to AddComponent in the scenario.
const WCHAR *const kProtocols[] = {u"vorn_tx47cr", nullptr};
const WCHAR *const kServices[] = {u"vorn_tx47svc", nullptr};

// In this raw string the doubled backslashes belong to the registry text itself, not to C++.
// UninstallString has to stay unquoted and equal to kProgram: the uninstaller compares the whole
// value with its own full path, ignoring case, so quotes or arguments would leave its entry
// unfound.
const char kInstalledKeys[] = R"(
[\Registry\Machine\Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"InstallPath"="C:\\Program Files\\VORN\\TX47"
"CreatedPath"="C:\\Program Files\\VORN"
"0000"="oem5.inf"
[\Registry\Machine\Software\Microsoft\Windows\CurrentVersion\Uninstall\TX47]
"UninstallString"="C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe"
[\Registry\Machine\System\CurrentControlSet\Services\tx47mdm]
"ImagePath"="\\SystemRoot\\System32\\drivers\\tx47mdm.sys"
[\Registry\Machine\System\CurrentControlSet\Control\UsbFlags]
[\Registry\Machine\SOFTWARE\Microsoft\Windows\CurrentVersion]
"ProgramFilesDir"="C:\\Program Files"
[\Registry\Machine\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce]
[\Registry\Machine\System\CurrentControlSet\Control\Session Manager]
)";

// The system before the handset is first plugged: the settings the bus
// driver's fixes look at.
const char kSystemSettings[] = R"(
[\Registry\Machine\System\CurrentControlSet\Services\Tcpip\Parameters]
"GlobalMaxTcpWindowSize"=dword:00002238
[\Registry\Machine\SOFTWARE\Microsoft\Windows\CurrentVersion\Media Center]
"Ident"="5.0"
[\Registry\Machine\SOFTWARE\Microsoft\Windows\CurrentVersion\Media Center\Service]
"UseTelephony"=dword:00000001
)";

// The bus INF's switches for its fixes: the TCP receive window at least
// 65535, TcpWindowSize 64240, and Media Center's service kept off the
// telephony (flag 4).
const std::vector<std::pair<std::string, uint32_t>> kFixSwitches = {
    {"VORN_TCPWindowSizeFix_MinValue", 65535}, {"VORN_TcpWindowSize_Override", 64240}, {"VORN_MCECIDFix", 4}};
// An NT system on which both TCP fixes apply.
constexpr ULONG kSystemVersionCode = 5;

// Converts through iconv and returns the input unchanged when the converter cannot be opened or
// the text does not convert. Three output bytes per input byte is enough, since a one-byte
// half-width katakana becomes three bytes and a two-byte character needs no more than three. For
// one such katakana the buffer is 4 bytes, 1 stays unused, and the final resize leaves 3.
std::string Utf8(const std::string &cp932) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == iconv_t(-1)) return cp932;
    std::string out(cp932.size() * 3 + 1, '\0');
    char *in = const_cast<char *>(cp932.data()), *to = out.data();
    size_t inLeft = cp932.size(), outLeft = out.size();
    size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (done == size_t(-1)) return cp932;
    out.resize(out.size() - outLeft);
    return out;
}

// Puts six spaces after each newline, so that the later lines of a message box's text line up
// under the first, which the caller indents itself.
std::string Indented(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\n      ") : std::string(1, c);
    return out;
}

const char *Button(int answer) {
    switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDRETRY: return "Retry";
    default: return "?";
    }
}

// One setting the bus driver's undo record names, with what it held before
// the fix (none: no value).
struct Recorded {
    // The registry key's path and the name of the value under it, already split, so both can go
    // straight to GetValue.
    std::string key, value;
    std::optional<sim::RegValue> before;
};

// Each value name under SystemUpdates_NewValues is itself a path, key and value name joined by a
// backslash. The last backslash separates them: a name ending in "Tcpip\Parameters\TcpWindowSize"
// gives a key ending in "Tcpip\Parameters" and the value "TcpWindowSize". A name with no backslash
// is skipped. The earlier data is looked up under the same full name in
// SystemUpdates_OriginalValues.
std::vector<Recorded> UndoRecord(sim::Registry &reg, const std::string &driverKey) {
    std::vector<Recorded> out;
    for (const std::string &name : reg.ValueNames(driverKey + "\\SystemUpdates_NewValues")) {
        const size_t split = name.rfind('\\');
        if (split == std::string::npos) continue;
        out.push_back({name.substr(0, split), name.substr(split + 1),
                       reg.GetValue(driverKey + "\\SystemUpdates_OriginalValues", name)});
    }
    return out;
}

std::string Shown(const std::optional<sim::RegValue> &value) {
    return value ? sim::Registry::FormatData(*value) : std::string("no value");
}

// Walks the tree depth first and puts directories in the set as well as files, so a removed
// directory is reported too. The recursion ends where List returns no names. Pass the directory
// without a trailing backslash, as in "C:", because one is added before each name.
std::set<std::string> Files(sim::Win32 &win, const std::string &dir) {
    std::set<std::string> out;
    for (const auto &name : win.List(dir)) {
        out.insert(dir + "\\" + name);
        for (const auto &p : Files(win, dir + "\\" + name)) out.insert(p);
    }
    return out;
}

void Heading(const std::string &title) { std::cout << "\n== " << title << "\n"; }

}  // namespace

// Sets up the installed state, takes a baseline, runs the uninstaller's WinMain in this process
// and then compares the machine with the baseline. The steps depend on their order, since the undo
// record comes from the driver's real device add and is not seeded.
int RunUninstallScenario() {
    std::cout << "tx47 simulation\n  model     handset: the composite handset, driven by tx47bus\n"
                 "  scenario  uninstall: the product installed, then removed by the uninstaller as a person runs it\n";
    sim::Machine machine;
    auto &pnp = machine.Get<sim::PnpManager>();
    auto &usb = machine.Get<sim::usb::UsbHost>();
    auto &reg = machine.Get<sim::Registry>();
    auto &win = machine.Get<sim::Win32>();
    auto &net = machine.Get<sim::NetworkConfiguration>();

    Heading("Install");
    sim::InstallEntry entry;
    entry.ids = {u"USB\\VID_0000&PID_47B0"};
    entry.service = "tx47bus";
    entry.entry = TX47BUS_DriverEntry;
    entry.classGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    entry.className = "USB";
    entry.description = "ek R47TX composite device";
    // The switches have to be part of the install entry, so that they are in the driver key before
    // the handset is plugged and the device add applies the fixes.
    entry.driverKeyDwords = kFixSwitches;
    pnp.Install(entry);
    // Set before the plug, because the device add decides by it which fixes apply.
    machine.Get<sim::Companion>().settings.versionCode = kSystemVersionCode;
    // Loaded before the plug so that the fixes find earlier values to record.
    // GlobalMaxTcpWindowSize starts at 0x2238, which is 8760 and below the 65535 minimum, while
    // TcpWindowSize is absent.
    reg.Load(kSystemSettings);
    usb.Boot();
    sim::usb::HandsetSettings handset;
    handset.vendorId = 0x0000;
    sim::usb::UsbPort *port = usb.Plug(std::make_shared<sim::usb::HandsetModel>(handset));
    // Lets the device add finish; the driver key and the undo record are read only after this.
    machine.RunUntilIdle();
    const std::string driverKey = pnp.DriverKey(port->Node());
    reg.Load(kInstalledKeys);
    reg.SetString(driverKey, "InfPath", std::string("oem5.inf"));
    reg.SetString(driverKey, "ProviderName", std::string("VORN"));
    reg.CreateKey(driverKey + "\\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}");
    // Copied out while the driver key is known to exist. The closing section works from this copy,
    // so it does not depend on the key surviving the uninstaller.
    const std::vector<Recorded> record = UndoRecord(reg, driverKey);
    win.AddDirectory("C:\\Windows\\inf");
    win.AddDirectory("C:\\Windows\\system32\\drivers");
    for (const char *f : {"C:\\Windows\\system32\\drivers\\tx47bus.sys", "C:\\Windows\\system32\\drivers\\tx47mdm.sys",
                          "C:\\Windows\\inf\\oem5.inf", "C:\\Windows\\inf\\oem5.pnf", kProgram,
                          "C:\\Program Files\\VORN\\TX47\\readme.txt"})
        win.AddFile(f);
    net.AddComponent({sim::kNetClassProtocol, "vorn_tx47cr", "TX47 link protocol", "tx47np"});
    net.AddComponent({sim::kNetClassService, "vorn_tx47svc", "TX47 link service", ""});
    // This id is in neither kProtocols nor kServices, so the closing list shows whether the run
    // left a component alone that is not the product's.
    net.AddComponent({sim::kNetClassProtocol, "ms_tcpip", "Internet Protocol", "Tcpip"});
    std::cout << "  tx47bus on the handset (vendor 0000, the development vendor), its service and driver key with\n"
                 "  the INF marker, oem5.inf and its PNF, the driver files, the install directory, the product key\n"
                 "  (written by an older installer: no VID/PID values), the uninstall entry and two network\n"
                 "  components. This build's product record lists no network components; the scenario's build\n"
                 "  lists vorn_tx47cr and vorn_tx47svc.\n"
                 "  The bus INF switches on its system-setting fixes (an NT system, version code "
              << kSystemVersionCode
              << "): tx47bus\n  applied them at its device add and recorded them in its driver key:\n";
    for (const Recorded &r : record)
        std::cout << "    " << r.key << "\\" << r.value << ": " << Shown(r.before) << " -> "
                  << Shown(reg.GetValue(r.key, r.value)) << "\n";
    std::cout << "\n  Device tree:\n" << DeviceTree(pnp);
    // The baseline for both comparisons below. It must follow the last install step, or that step
    // would show up as a change made by the uninstaller.
    const sim::RegistrySnapshot installed = reg.Snapshot();
    const std::set<std::string> filesBefore = Files(win, "C:");

    Heading("Run TX47Uninstall.exe");
    // The product record is a global that the uninstaller reads, so it is saved whole, given the
    // two lists for this run and put back once WinMain returns.
    ProductRecord saved = TX47ProductRecord;
    TX47ProductRecord.NetComponents = kProtocols;
    TX47ProductRecord.NetComponents2 = kServices;
    win.Settings().modulePath = kProgram;
    win.Settings().dialogTemplates[102] = {1002, 1003, 1004};
    net.HoldLock("Network Connections", 1);
    // WinMain does not return until the uninstaller is done, so every answer is queued beforehand.
    // Message box answers are given in the order OK, Retry, OK, with the dialog's click scripted
    // separately; a change in the uninstaller's prompts needs a matching change here.
    win.AnswerMessageBox(IDOK);
    win.ScriptDialog({{sim::DialogStep::Click, 1003}});
    win.AnswerMessageBox(IDRETRY);
    win.AnswerMessageBox(IDOK);
    // A writable array, because WinMain takes a non-const command line and a string literal cannot
    // be passed for it.
    static CHAR commandLine[] = "";
    const uint64_t start = machine.NowMs();
    const int exitCode = WinMain(nullptr, nullptr, commandLine, SW_SHOW);
    TX47ProductRecord = saved;
    for (const auto &box : win.MessageBoxes())
        std::cout << "  message box [" << Utf8(box.caption) << "]\n      " << Indented(Utf8(box.text)) << "\n    -> "
                  << Button(box.answer) << "\n";
    std::cout << "  dialog 102:\n";
    for (const auto &line : win.UiLog()) std::cout << "      " << Utf8(line) << "\n";
    std::cout << "  restart prompts: " << win.RebootPrompts() << "\n  exit code " << exitCode << " after "
              << machine.NowMs() - start << " ms of virtual time (the lock box's wait among them)\n";

    Heading("What changed");
    std::cout << "  Device tree:\n" << DeviceTree(pnp) << "\n  Registry:\n";
    // The restart's deletions are listed below; their value's bytes are cut.
    for (const auto &line : sim::Registry::Diff(installed, reg.Snapshot()))
        std::cout << "    " << (line.size() > 160 ? line.substr(0, 150) + "..." : line) << "\n";
    std::cout << "\n  Files gone:\n";
    const std::set<std::string> filesAfter = Files(win, "C:");
    // Compares in one direction only, so a file the run created would not be listed.
    for (const auto &f : filesBefore)
        if (!filesAfter.count(f)) std::cout << "    " << f << "\n";
    std::cout << "  Deleted at the next start:\n";
    for (const auto &r : win.PendingRenames()) std::cout << "    " << r.from << "\n";
    std::cout << "  Network components left:\n";
    for (const auto &c : net.Components()) std::cout << "    " << c.id << " (" << c.displayName << ")\n";
    std::cout << "  The settings tx47bus fixed, as the run left them:\n";
    for (const Recorded &r : record) {
        const std::optional<sim::RegValue> now = reg.GetValue(r.key, r.value);
        // Two absent values compare equal, so a value that did not exist before the fix counts as
        // restored once it is gone again. TcpWindowSize is such a case: "no value" before, and
        // restored only if the run deletes it.
        std::cout << "    " << (now == r.before ? "restored  " : "left      ") << r.key << "\\" << r.value << ": "
                  << Shown(now);
        if (now != r.before) std::cout << " (was " << Shown(r.before) << ")";
        std::cout << "\n";
    }

    // Comes last because it ends the machine's run. Its result alone is returned; the
    // uninstaller's exit code is printed above but does not affect it.
    return Verdict(machine);
}

}  // namespace simulate
