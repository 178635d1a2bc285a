// tx47_simulate: boots a simulated machine with the driver set installed,
// plugs a device model into the simulated USB root hub and prints what
// happens, as a person would want to read it. Run through tools/simulate.
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "far_end.h"
#include "kernel/pnp_manager.h"
#include "modem_session.h"
#include "report.h"
#include "sim/io_manager.h"
#include "sim/registry.h"
#include "tests/e2e/support/handset_install.h"
#include "tx47mdm/tx47mdm_descriptor.h"
#include "usb/cdc_acm_model.h"
#include "usb/handset_model.h"
#include "usb/hub.h"
#include "uninstall_scenario.h"

namespace {

const char kSerialComm[] = "\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";

// The COM ports in the SERIALCOMM device map, as "\Device\... -> COM3".
std::vector<std::pair<std::string, std::string>> ComPorts(sim::Registry &registry) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &name : registry.ValueNames(kSerialComm)) {
        auto port = registry.GetString(kSerialComm, name);
        out.emplace_back(name, port ? sim::Narrow(*port) : std::string("?"));
    }
    return out;
}

// The COM name the SERIALCOMM map gives the device whose name starts with
// "\Device\<driver>", or nothing.
std::string ComPortOf(sim::Registry &registry, const std::string &driver) {
    for (const auto &[device, com] : ComPorts(registry))
        if (device.rfind("\\Device\\" + driver, 0) == 0) return com;
    return {};
}

// A terminal session per port; false when one failed.
using Session = std::function<bool(sim::Machine &, sim::usb::DeviceModel &)>;

struct Model {
    const char *name;
    const char *what;
    std::vector<std::string> drivers;  // the drivers installed for it
    std::function<void(sim::Machine &)> install;
    std::function<std::shared_ptr<sim::usb::DeviceModel>()> make;
    // What the device's own state says once the drivers have started it.
    std::function<void(sim::usb::DeviceModel &)> describe;
    Session session;
};

void InstallModemDriver(sim::Machine &machine) {
    handset::PrepareSerialRegistry(machine);
    sim::InstallEntry entry;
    entry.ids = {u"USB\\VID_1234&PID_5678"};
    entry.service = "tx47mdm";
    entry.entry = TX47MDM_DriverEntry;
    entry.classGuid = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};  // Modem
    entry.className = "Modem";
    entry.description = "ek R47TX Modem";
    // The modem class installer gives the modem its COM name.
    entry.assignsComPort = true;
    machine.Get<sim::PnpManager>().Install(entry);
    std::cout << "  tx47mdm installed for " << sim::Narrow(entry.ids.front()) << " (class Modem)\n";
}

void InstallHandsetDrivers(sim::Machine &machine) {
    handset::PrepareSerialRegistry(machine);
    handset::InstallDrivers(machine);
    std::cout << "  tx47bus  installed for USB\\VID_1234&PID_47B0 (the composite handset)\n";
    std::cout << "  tx47mdm  installed for " << sim::Narrow(handset::kModem.childId)
              << " (class Modem; the class installer gives the next free COM name)\n";
    for (const handset::Function *f : handset::kSerialPorts)
        std::cout << "  " << f->driver << " installed for " << sim::Narrow(f->childId)
                  << " (class Ports; the class installer gives it " << f->com << ")\n";
    std::cout << "  no driver is installed for the MCPC function's child (Mi_06)\n";
}

void DescribeCdcAcm(sim::usb::DeviceModel &device) {
    auto &acm = static_cast<sim::usb::CdcAcmModel &>(device);
    const USB_CDC_LINE_CODING &c = acm.LineCoding();
    static const char parity[] = "NOEMS";
    static const char *stop[] = {"1", "1.5", "2"};
    std::cout << "  the modem now runs at " << c.dwDTERate << " baud, " << int(c.bDataBits)
              << (c.bParityType < 5 ? parity[c.bParityType] : '?') << (c.bCharFormat < 3 ? stop[c.bCharFormat] : "?")
              << ", DTR " << (acm.Dtr() ? "on" : "off") << ", RTS " << (acm.Rts() ? "on" : "off") << "\n";
}

bool CdcAcmSession(sim::Machine &machine, sim::usb::DeviceModel &device) {
    const std::string com = ComPortOf(machine.Get<sim::Registry>(), "tx47mdm");
    if (com.empty()) {
        std::cout << "  tx47mdm has no COM port\n";
        return false;
    }
    simulate::CdcAcmFarEnd modem(static_cast<sim::usb::CdcAcmModel &>(device));
    return simulate::RunModemSession(machine, modem, com);
}

// The modem through the bus's modem child, then data through the
// diagnostic and high-speed ports.
bool HandsetSession(sim::Machine &machine, sim::usb::DeviceModel &device) {
    auto &registry = machine.Get<sim::Registry>();
    bool ok = true;
    const std::string modemCom = ComPortOf(registry, handset::kModem.driver);
    std::cout << "  The modem (tx47mdm on the modem child); the handset's modem function answers the commands\n";
    if (modemCom.empty()) {
        std::cout << "  tx47mdm has no COM port\n";
        ok = false;
    } else {
        simulate::HandsetFarEnd modem(device, handset::kModem);
        ok = simulate::RunModemSession(machine, modem, modemCom) && ok;
    }
    for (const handset::Function *f : handset::kSerialPorts) {
        std::cout << "\n  The " << (f == &handset::kDiagnostic ? "diagnostic" : "high-speed") << " port (" << f->driver
                  << ")\n";
        simulate::HandsetFarEnd port(device, *f);
        ok = simulate::RunPortSession(machine, port, f->com, 64 * 1024) && ok;
    }
    return ok;
}

const std::vector<Model> &Models() {
    static const std::vector<Model> models = {
        {"handset",
         "the composite handset: tx47bus with the modem, diagnostic and high-speed ports on its children",
         {"tx47bus", "tx47mdm", "tx47diag", "tx47kmmo"}, InstallHandsetDrivers,
         [] { return std::make_shared<sim::usb::HandsetModel>(); }, nullptr, HandsetSession},
        {"cdc-acm", "a plain CDC ACM modem, AT commands on its bulk pipes", {"tx47mdm"}, InstallModemDriver,
         [] {
             sim::usb::CdcAcmSettings s;
             // The far end of a call sends what the session gives it and
             // takes what the program sends.
             s.dataMode = sim::usb::CdcAcmSettings::DataMode::Sink;
             s.connectText = "CONNECT";
             return std::make_shared<sim::usb::CdcAcmModel>(s);
         },
         DescribeCdcAcm, CdcAcmSession},
    };
    return models;
}

struct Scenario {
    const char *name;
    const char *what;
    bool dial;
    bool unplug;
    bool uninstall;  // a machine of its own: the product on the handset
};

const Scenario kScenarios[] = {
    {"plug", "plug the device: its drivers load, device tree, descriptors, the COM ports", false, false, false},
    {"dial", "plug, then a terminal program dials, moves data both ways and hangs up (and uses the other ports)",
     true, false, false},
    {"unplug", "plug, then pull the device out: surprise removal", false, true, false},
    {"all", "plug, dial session, unplug (the default)", true, true, false},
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
                 "  --model NAME      the device to plug (default handset); 'list' lists them\n"
                 "  --scenario NAME   what to do with it (default all):\n");
    for (const Scenario &s : kScenarios) std::fprintf(to, "                      %-9s %s\n", s.name, s.what);
    std::fprintf(to, "  --help            this text\n");
}

void Heading(const std::string &title) { std::cout << "\n== " << title << "\n"; }

void PrintComPorts(sim::Registry &registry, sim::IoManager &io) {
    const auto ports = ComPorts(registry);
    if (ports.empty()) std::cout << "  no COM port in the SERIALCOMM device map\n";
    for (const auto &[device, com] : ports)
        std::cout << "  SERIALCOMM: " << device << " = " << com << "; \\DosDevices\\" << com << " -> "
                  << sim::Narrow(io.LinkTarget(u"\\DosDevices\\" + std::u16string(com.begin(), com.end()))) << "\n";
}

void PrintDrivers(sim::PnpManager &pnp, const Model &model, const char *loaded, const char *unloaded) {
    for (const std::string &driver : model.drivers)
        std::cout << "  " << driver << (driver.size() < 8 ? " " : "") << " is "
                  << (pnp.LoadedDriver(driver) ? loaded : unloaded) << "\n";
}

int Run(const Model &model, const Scenario &scenario) {
    std::cout << "tx47 simulation\n  model     " << model.name << ": " << model.what << "\n  scenario  "
              << scenario.name << ": " << scenario.what << "\n";
    sim::Machine machine;
    auto &pnp = machine.Get<sim::PnpManager>();
    auto &usb = machine.Get<sim::usb::UsbHost>();
    auto &registry = machine.Get<sim::Registry>();
    auto &io = machine.Get<sim::IoManager>();
    model.install(machine);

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
    std::cout << "  plugged into port " << port->Number() << "\n\n  Device tree:\n"
              << simulate::DeviceTree(pnp, &registry);
    std::cout << "\n  Descriptors:\n" << simulate::Descriptors(*device) << "\n";
    PrintDrivers(pnp, model, "loaded", "NOT loaded");
    PrintComPorts(registry, io);
    if (model.describe) model.describe(*device);
    timeline();

    bool sessionOk = true;
    if (scenario.dial) {
        Heading("Dial session");
        sessionOk = model.session(machine, *device);
        if (!sessionOk) std::cout << "  the session FAILED\n";
        machine.RunUntilIdle();
        timeline();
    }

    if (scenario.unplug) {
        Heading("Unplug the device");
        usb.Unplug(port);
        machine.RunUntilIdle();
        std::cout << "\n  Device tree:\n" << simulate::DeviceTree(pnp, &registry) << "\n";
        PrintComPorts(registry, io);
        PrintDrivers(pnp, model, "still loaded", "unloaded");
        timeline();
    }

    if (!scenario.unplug && port->Node() != nullptr) {
        // A machine ends with its drivers stopped: the device is removed in
        // order, as Device Manager removes it.
        Heading("End of the run");
        const NTSTATUS status = pnp.RequestRemove(port->Node());
        machine.RunUntilIdle();
        if (NT_SUCCESS(status))
            std::cout << "  the device was removed in order (query-remove, remove)\n";
        else
            std::cout << "  the query-remove was refused: " << sim::StatusText(status) << "\n";
        PrintDrivers(pnp, model, "still loaded", "unloaded");
    }
    const int verdict = simulate::Verdict(machine);
    return sessionOk ? verdict : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string modelName = "handset", scenarioName = "all";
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
