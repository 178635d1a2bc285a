/*
 * Builds the simulated machine for tests that plug in CDC ACM modems, and looks up what the driver
 * made of each one. SetUp fetches the machine's services and installs the driver entry, so it has
 * to run before the first Plug. Plug and Unplug change the bus and then run the machine until
 * idle, so callers see the settled result. Serial and DeviceName both start from the device that
 * Fdo finds.
 */
#include "tests/e2e/modem_machine.h"

#include "framework/framework.h"
#include "tx47mdm/tx47mdm_descriptor.h"

namespace e2e {

const char kSerialComm[] = "\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";
const char kService[] = "tx47mdm";

namespace {

const char kPorts[] = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";
// The Modem device setup class.
const GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

}  // namespace

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

sim::MachineSettings ModemMachineTest::Settings() const {
    sim::MachineSettings s;
    s.timersFollowTick = true;
    return s;
}

void ModemMachineTest::SetUp() {
    MachineTest::SetUp();
    pnp = &machine().Get<sim::PnpManager>();
    pm = &machine().Get<sim::PowerManager>();
    io = &machine().Get<sim::IoManager>();
    registry = &machine().Get<sim::Registry>();
    usb = &machine().Get<sim::usb::UsbHost>();
    // Every installed system has both keys.
    registry->CreateKey(kSerialComm);
    registry->CreateKey(kPorts);
    sim::InstallEntry entry;
    entry.ids = {u"USB\\VID_1234&PID_5678"};
    entry.service = kService;
    entry.entry = TX47MDM_DriverEntry;
    entry.classGuid = kModemClass;
    entry.className = "Modem";
    entry.description = "ek R47TX Modem";
    entry.assignsComPort = true;
    entry.driverKeyDwords = DriverSettings();
    pnp->Install(entry);
}

// Ports still connected are unplugged first, and the machine runs until idle so the removals
// finish before modems_ drops its references and the base class tears down.
void ModemMachineTest::TearDown() {
    for (sim::usb::UsbPort *port : ports_)
        if (port->Connected()) usb->Unplug(port);
    machine().RunUntilIdle();
    modems_.clear();
    MachineTest::TearDown();
}

sim::usb::UsbPort *ModemMachineTest::Plug(sim::usb::CdcAcmSettings settings) {
    auto modem = std::make_shared<sim::usb::CdcAcmModel>(settings);
    // The position here is the index Modem(i) takes. Entries stay after an unplug, so later
    // indexes do not shift.
    modems_.push_back(modem);
    sim::usb::UsbPort *port = usb->Plug(modem);
    ports_.push_back(port);
    machine().RunUntilIdle();
    return port;
}

void ModemMachineTest::Unplug(sim::usb::UsbPort *port) {
    usb->Unplug(port);
    machine().RunUntilIdle();
}

PDEVICE_OBJECT ModemMachineTest::Fdo(sim::usb::UsbPort *port) {
    PDRIVER_OBJECT driver = pnp->LoadedDriver(kService);
    sim::DevNode *node = port->Node();
    if (driver == nullptr || node == nullptr || node->pdo == nullptr) return nullptr;
    // Compares the bottom of each device's stack with the port's PDO, so the match holds even with
    // another device attached in between.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
        if (io->BottomOfStack(d) == node->pdo) return d;
    return nullptr;
}

VORNMODEM_SERIAL_STATE *ModemMachineTest::Serial(sim::usb::UsbPort *port) {
    PDEVICE_OBJECT fdo = Fdo(port);
    return fdo ? VORNMODEM_StateOf(fdo) : nullptr;
}

std::u16string ModemMachineTest::DeviceName(sim::usb::UsbPort *port) {
    PDEVICE_OBJECT fdo = Fdo(port);
    if (fdo == nullptr) return {};
    const UNICODE_STRING &name = VORNUSB_ExtensionOf(fdo)->DeviceName;
    // Length counts bytes: \Device\tx47mdm0 has Length 32, which gives 16 characters.
    return std::u16string(name.Buffer, name.Length / sizeof(WCHAR));
}

size_t ModemMachineTest::LiveDriverBlocks() {
    sim::Pool &pool = machine().PoolLedger();
    return pool.LiveCount(VORNUSB_TAG_GENERAL) + pool.LiveCount(VORNUSB_TAG_STRINGS) +
           pool.LiveCount(VORNUSB_TAG_EVENT_LOG);
}

}  // namespace e2e
