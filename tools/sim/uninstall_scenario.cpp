// The uninstall scenario: tx47bus drives the composite handset, the
// installer's files, keys and INF are in place with the bus driver's undo
// record and two network components, and the host-built uninstaller runs
// through its entry with a person's answers (OK to the question, Start in
// the dialog, Retry while another program holds the network configuration,
// OK to the result). Then what changed, and the verifier's verdict. The
// product's texts are code page 932; they are printed as UTF-8.
#include "uninstall_scenario.h"

#include <iconv.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>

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
const char kTcp[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char kProgram[] = "C:\\Program Files\\VORN\\TX47\\TX47Uninstall.exe";
const WCHAR *const kProtocols[] = {u"vorn_tx47cr", nullptr};
const WCHAR *const kServices[] = {u"vorn_tx47svc", nullptr};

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
[\Registry\Machine\System\CurrentControlSet\Services\Tcpip\Parameters]
"GlobalMaxTcpWindowSize"=dword:00002238
)";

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

// The undo record in the bus fixes' format: the new value, and the old one
// when there was one.
void Fix(sim::Registry &reg, const std::string &driverKey, const std::string &key, const std::string &value,
         uint32_t written) {
    auto before = reg.GetValue(key, value);
    reg.SetDword(key, value, written);
    std::vector<uint8_t> data = {uint8_t(written), uint8_t(written >> 8), uint8_t(written >> 16), uint8_t(written >> 24)};
    reg.SetValue(driverKey + "\\SystemUpdates_NewValues", key + "\\" + value, REG_DWORD, data);
    reg.CreateKey(driverKey + "\\SystemUpdates_OriginalValues");
    if (before) reg.SetValue(driverKey + "\\SystemUpdates_OriginalValues", key + "\\" + value, before->type, before->data);
}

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
    pnp.Install(entry);
    usb.Boot();
    sim::usb::HandsetSettings handset;
    handset.vendorId = 0x0000;
    sim::usb::UsbPort *port = usb.Plug(std::make_shared<sim::usb::HandsetModel>(handset));
    machine.RunUntilIdle();
    const std::string driverKey = pnp.DriverKey(port->Node());
    reg.Load(kInstalledKeys);
    reg.SetString(driverKey, "InfPath", std::string("oem5.inf"));
    reg.SetString(driverKey, "ProviderName", std::string("VORN"));
    reg.CreateKey(driverKey + "\\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}");
    Fix(reg, driverKey, kTcp, "GlobalMaxTcpWindowSize", 65535);
    Fix(reg, driverKey, kTcp, "TcpWindowSize", 64240);
    win.AddDirectory("C:\\Windows\\inf");
    win.AddDirectory("C:\\Windows\\system32\\drivers");
    for (const char *f : {"C:\\Windows\\system32\\drivers\\tx47bus.sys", "C:\\Windows\\system32\\drivers\\tx47mdm.sys",
                          "C:\\Windows\\inf\\oem5.inf", "C:\\Windows\\inf\\oem5.pnf", kProgram,
                          "C:\\Program Files\\VORN\\TX47\\readme.txt"})
        win.AddFile(f);
    net.AddComponent({sim::kNetClassProtocol, "vorn_tx47cr", "TX47 link protocol", "tx47np"});
    net.AddComponent({sim::kNetClassService, "vorn_tx47svc", "TX47 link service", ""});
    net.AddComponent({sim::kNetClassProtocol, "ms_tcpip", "Internet Protocol", "Tcpip"});
    std::cout << "  tx47bus on the handset (vendor 0000, the development vendor), its service and driver key with\n"
                 "  the INF marker, oem5.inf and its PNF, the driver files, the install directory, the product key\n"
                 "  (written by an older installer: no VID/PID values), the uninstall entry, the bus driver's undo\n"
                 "  record (TcpWindowSize new, GlobalMaxTcpWindowSize 8760 -> 65535) and two network components.\n"
                 "  This build's product record lists no network components; the scenario's build lists\n"
                 "  vorn_tx47cr and vorn_tx47svc.\n\n  Device tree:\n"
              << DeviceTree(pnp);
    const sim::RegistrySnapshot installed = reg.Snapshot();
    const std::set<std::string> filesBefore = Files(win, "C:");

    Heading("Run TX47Uninstall.exe");
    ProductRecord saved = TX47ProductRecord;
    TX47ProductRecord.NetComponents = kProtocols;
    TX47ProductRecord.NetComponents2 = kServices;
    win.Settings().modulePath = kProgram;
    win.Settings().dialogTemplates[102] = {1002, 1003, 1004};
    net.HoldLock("Network Connections", 1);
    win.AnswerMessageBox(IDOK);
    win.ScriptDialog({{sim::DialogStep::Click, 1003}});
    win.AnswerMessageBox(IDRETRY);
    win.AnswerMessageBox(IDOK);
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
    for (const auto &f : filesBefore)
        if (!filesAfter.count(f)) std::cout << "    " << f << "\n";
    std::cout << "  Deleted at the next start:\n";
    for (const auto &r : win.PendingRenames()) std::cout << "    " << r.from << "\n";
    std::cout << "  Network components left:\n";
    for (const auto &c : net.Components()) std::cout << "    " << c.id << " (" << c.displayName << ")\n";

    return Verdict(machine);
}

}  // namespace simulate
