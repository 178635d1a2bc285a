// tx47_simulate: boots a simulated machine, plugs a device model into the
// simulated USB root hub and prints what happens, as a person would want to
// read it. Run through tools/simulate.
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "demo_modem_driver.h"
#include "kernel/pnp_manager.h"
#include "report.h"
#include "sim/io_manager.h"
#include "usb/cdc_acm_model.h"
#include "usb/hub.h"
#include "uninstall_scenario.h"

namespace {

struct Model {
    const char *name;
    const char *what;
    std::function<std::shared_ptr<sim::usb::DeviceModel>()> make;
    std::vector<std::u16string> driverIds;  // what the demo driver is installed for
};

const std::vector<Model> &Models() {
    static const std::vector<Model> models = {
        {"cdc-acm", "a plain CDC ACM modem, AT commands on its bulk pipes",
         [] { return std::make_shared<sim::usb::CdcAcmModel>(); }, {u"USB\\VID_1234&PID_5678"}},
    };
    return models;
}

struct Scenario {
    const char *name;
    const char *what;
    bool at;
    bool unplug;
    bool uninstall;  // a machine of its own: the product on the handset
};

const Scenario kScenarios[] = {
    {"plug", "plug the device: device tree, descriptors, enumeration", false, false, false},
    {"at", "plug, then an application sends AT and reads the answer", true, false, false},
    {"unplug", "plug, then pull the device out: surprise removal", false, true, false},
    {"all", "plug, AT session, unplug (the default)", true, true, false},
    {"uninstall", "the product installed on the handset, then removed by the uninstaller (ignores --model)", false,
     false, true},
};

void Usage(std::FILE *to) {
    std::fprintf(to,
                 "usage: tools/simulate [--model NAME] [--scenario NAME]\n"
                 "\n"
                 "Boots a simulated machine with the simulated USB stack, plugs a device model\n"
                 "and prints the device tree, the descriptors and the requests exchanged.\n"
                 "\n"
                 "  --model NAME      the device to plug (default cdc-acm); 'list' lists them\n"
                 "  --scenario NAME   what to do with it (default all):\n");
    for (const Scenario &s : kScenarios) std::fprintf(to, "                      %-9s %s\n", s.name, s.what);
    std::fprintf(to, "  --help            this text\n");
}

void Heading(const std::string &title) { std::cout << "\n== " << title << "\n"; }

std::vector<std::string> g_driverLog;
void DriverLog(const char *line) { g_driverLog.push_back(line); }

void PrintDriverLog() {
    for (const auto &line : g_driverLog) std::cout << "  modem driver: " << line << "\n";
    g_driverLog.clear();
}

std::string Shown(const std::string &bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The application side of the AT session.
class Terminal {
public:
    explicit Terminal(sim::Machine &m) : io_(m.Get<sim::IoManager>()) {}

    bool Open() {
        NTSTATUS status = io_.OpenFile(DEMO_MODEM_LINK, sim::IoOpenParameters{}, &file_);
        if (!NT_SUCCESS(status)) std::cout << "  open " << sim::Narrow(DEMO_MODEM_LINK) << " failed: " << sim::StatusText(status) << "\n";
        return NT_SUCCESS(status);
    }

    void Close() {
        if (file_) io_.CloseHandle(file_);
        file_ = nullptr;
    }

    bool Write(const std::string &text) {
        sim::IoRequestSpec spec = Spec(IRP_MJ_WRITE);
        spec.inBuffer = const_cast<char *>(text.data());
        spec.inLength = ULONG(text.size());
        return NT_SUCCESS(io_.SendAndWait(spec).status);
    }

    // Reads until `until` arrived, or a read fails.
    std::string ReadUntil(const std::string &until) {
        std::string got;
        for (int i = 0; i < 16 && got.find(until) == std::string::npos; ++i) {
            char buffer[64];
            sim::IoRequestSpec spec = Spec(IRP_MJ_READ);
            spec.outBuffer = buffer;
            spec.outLength = sizeof buffer;
            sim::IoResult r = io_.SendAndWait(spec);
            if (!NT_SUCCESS(r.status)) break;
            got.append(buffer, r.information);
        }
        return got;
    }

private:
    sim::IoRequestSpec Spec(UCHAR major) {
        sim::IoRequestSpec spec;
        spec.target = IoGetRelatedDeviceObject(file_);
        spec.file = file_;
        spec.major = major;
        spec.requestorMode = UserMode;
        return spec;
    }

    sim::IoManager &io_;
    PFILE_OBJECT file_ = nullptr;
};

int Run(const Model &model, const Scenario &scenario) {
    std::cout << "tx47 simulation\n  model     " << model.name << ": " << model.what << "\n  scenario  "
              << scenario.name << ": " << scenario.what << "\n";
    sim::Machine machine;
    auto &pnp = machine.Get<sim::PnpManager>();
    auto &usb = machine.Get<sim::usb::UsbHost>();
    demo::SetLog(DriverLog);
    sim::InstallEntry entry;
    entry.ids = model.driverIds;
    entry.service = "simmodem";
    entry.entry = demo::DriverEntry;
    entry.classGuid = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};  // Modem
    entry.className = "Modem";
    entry.description = "Simulation demo modem";
    pnp.Install(entry);

    size_t mark = 0;
    auto timeline = [&] {
        std::cout << "\n  Requests on the bus (virtual time):\n" << simulate::Timeline(usb.Trace(), mark);
        mark = usb.Trace().size();
    };

    Heading("Boot");
    usb.Boot();
    std::cout << "  machine booted; the root bus enumerated the USB root hub\n";
    timeline();

    Heading("Plug the device");
    auto device = model.make();
    sim::usb::UsbPort *port = usb.Plug(device);
    std::cout << "  plugged into port " << port->Number() << "\n\n  Device tree:\n" << simulate::DeviceTree(pnp);
    std::cout << "\n  Descriptors:\n" << simulate::Descriptors(*device) << "\n";
    PrintDriverLog();
    if (auto *acm = dynamic_cast<sim::usb::CdcAcmModel *>(device.get())) {
        const USB_CDC_LINE_CODING &c = acm->LineCoding();
        static const char parity[] = "NOEMS";
        static const char *stop[] = {"1", "1.5", "2"};
        std::cout << "  the modem now runs at " << c.dwDTERate << " baud, " << int(c.bDataBits)
                  << (c.bParityType < 5 ? parity[c.bParityType] : '?') << (c.bCharFormat < 3 ? stop[c.bCharFormat] : "?")
                  << ", DTR " << (acm->Dtr() ? "on" : "off") << ", RTS " << (acm->Rts() ? "on" : "off") << "\n";
    }
    timeline();

    if (scenario.at) {
        Heading("AT session");
        Terminal terminal(machine);
        if (terminal.Open()) {
            std::cout << "  opened " << sim::Narrow(DEMO_MODEM_LINK) << "\n";
            const uint64_t start = machine.Now();
            terminal.Write("AT\r");
            std::cout << "  > " << Shown("AT\r") << "\n";
            std::string answer = terminal.ReadUntil("OK\r\n");
            std::cout << "  < " << Shown(answer) << "\n";
            std::cout << "  the modem answered " << (answer.find("OK") != std::string::npos ? "OK" : "something else")
                      << " after " << double(machine.Now() - start) / double(sim::kMillisecond) << " ms\n";
            terminal.Close();
            machine.RunUntilIdle();
        }
        timeline();
    }

    if (scenario.unplug) {
        Heading("Unplug the device");
        usb.Unplug(port);
        PrintDriverLog();
        std::cout << "\n  Device tree:\n" << simulate::DeviceTree(pnp);
        timeline();
    }

    return simulate::Verdict(machine);
}

}  // namespace

int main(int argc, char **argv) {
    std::string modelName = "cdc-acm", scenarioName = "all";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n\n", arg.c_str());
                Usage(stderr);
                std::exit(2);
            }
            *out = argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--model") {
            value(&modelName);
        } else if (arg.rfind("--model=", 0) == 0) {
            modelName = arg.substr(8);
        } else if (arg == "--scenario") {
            value(&scenarioName);
        } else if (arg.rfind("--scenario=", 0) == 0) {
            scenarioName = arg.substr(11);
        } else {
            std::fprintf(stderr, "unknown option %s\n\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (modelName == "list") {
        for (const Model &m : Models()) std::printf("%-10s %s\n", m.name, m.what);
        return 0;
    }
    const Model *model = nullptr;
    for (const Model &m : Models())
        if (modelName == m.name) model = &m;
    const Scenario *scenario = nullptr;
    for (const Scenario &s : kScenarios)
        if (scenarioName == s.name) scenario = &s;
    if (!model || !scenario) {
        std::fprintf(stderr, "unknown %s %s (--model list shows the models)\n\n", model ? "scenario" : "model",
                     model ? scenarioName.c_str() : modelName.c_str());
        Usage(stderr);
        return 2;
    }
    if (scenario->uninstall) return simulate::RunUninstallScenario();
    return Run(*model, *scenario);
}
