/*
 * Registers a bus driver and, as the settings ask, a modem driver and two serial-port drivers with
 * the simulated PnP manager, which calls their entry routines later. Wrapper entries sit between
 * the PnP manager and the real ones: they report a successful start to the hook kept in the
 * machine, and for the serial ports they also put a COM name in the registry ahead of AddDevice.
 * The lookup helpers at the end work on a handset that is already plugged in.
 */
#include "tests/e2e/support/handset_install.h"

#include "sim/registry.h"
#include "tx47bus/tx47bus_descriptor.h"
#include "tx47diag/tx47diag_descriptor.h"
#include "tx47kmmo/tx47kmmo_descriptor.h"
#include "tx47mdm/tx47mdm_descriptor.h"

namespace handset {

namespace {

const GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const char16_t kChildIds[] = u"USB\\Vid_1234&Pid_47b0&";

// The machine's Install::afterEntry, found by the entries below.
struct EntryHook : sim::Service {
    explicit EntryHook(sim::Machine &) {}
    void (*after)(PDRIVER_OBJECT driver) = nullptr;
};

// A driver entry has no context argument, so the hook is looked up in the current machine. With no
// hook set this does nothing, which lets EntryWithPortName call it every time.
void AfterEntry(PDRIVER_OBJECT driver) {
    EntryHook *hook = sim::CurrentMachine().Find<EntryHook>();
    if (hook != nullptr && hook->after != nullptr) hook->after(driver);
}

// The real entry is a template argument because the PnP manager takes a plain function pointer;
// each driver gets its own instance. A failed entry skips the hook, and its status is passed on
// unchanged.
template <PDRIVER_INITIALIZE Real>
NTSTATUS HookedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = Real(driver, registryPath);
    if (NT_SUCCESS(status)) AfterEntry(driver);
    return status;
}

// The serial-port drivers' own entries, in the order of kSerialPorts.
const PDRIVER_INITIALIZE kEntries[] = {TX47DIAG_DriverEntry, TX47KMMO_DriverEntry};
// Kept apart from the driver object because EntryWithPortName overwrites the AddDevice pointer
// there; AddWithPortName reaches the real routine through this table.
const PDRIVER_ADD_DEVICE kAddDevices[] = {TX47DIAG_AddDevice, TX47KMMO_AddDevice};

// The ports class installer's COM name, in the child's device key before
// its driver's AddDevice.
template <int N>
NTSTATUS AddWithPortName(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    sim::Machine &machine = sim::CurrentMachine();
    sim::PnpManager &pnp = machine.Get<sim::PnpManager>();
    sim::Registry &registry = machine.Get<sim::Registry>();
    const std::string key = pnp.EnumKey(pnp.NodeOf(pdo)) + "\\Device Parameters";
    registry.CreateKey(key);
    // N picks the same driver in each table: 0 writes COM7 for tx47diag, 1 writes COM8 for
    // tx47kmmo.
    const std::string com = kSerialPorts[N]->com;
    registry.SetString(key, "PortName", std::u16string(com.begin(), com.end()));
    return kAddDevices[N](driver, pdo);
}
template <int N>
NTSTATUS EntryWithPortName(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = kEntries[N](driver, registryPath);
    if (NT_SUCCESS(status)) {
        // Replaced after the real entry has run, so nothing the entry stores there can undo it,
        // and before the hook, which therefore sees the final pointer.
        driver->DriverExtension->AddDevice = AddWithPortName<N>;
        AfterEntry(driver);
    }
    return status;
}
const PDRIVER_INITIALIZE kEntriesWithPortName[] = {EntryWithPortName<0>, EntryWithPortName<1>};

}  // namespace

// The top bit of a USB endpoint address marks the IN direction, so 0x82 and 0x02 are the two
// directions of endpoint number 2.
const Function kModem = {"tx47mdm", std::u16string(kChildIds) + u"Mi_00", "COM3", 0x82, 0x02};
const Function kDiagnostic = {"tx47diag", std::u16string(kChildIds) + u"Mi_02", "COM7", 0x83, 0x03};
const Function kHighSpeed = {"tx47kmmo", std::u16string(kChildIds) + u"Mi_04", "COM8", 0x84, 0x04};
const Function *const kSerialPorts[2] = {&kDiagnostic, &kHighSpeed};

void PrepareSerialRegistry(sim::Machine &machine) {
    sim::Registry &registry = machine.Get<sim::Registry>();
    registry.CreateKey("\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm");
    registry.CreateKey("\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports");
}

void InstallDrivers(sim::Machine &machine, const Install &install) {
    sim::PnpManager &pnp = machine.Get<sim::PnpManager>();
    const bool hooked = install.afterEntry != nullptr;
    // An install without a hook still clears one left by an earlier install on the same machine,
    // but does not create the service just to store null.
    if (hooked || machine.Find<EntryHook>() != nullptr) machine.Get<EntryHook>().after = install.afterEntry;
    sim::InstallEntry bus;
    bus.ids = {u"USB\\VID_1234&PID_47B0"};
    bus.service = "tx47bus";
    bus.entry = hooked ? HookedEntry<TX47BUS_DriverEntry> : TX47BUS_DriverEntry;
    if (install.busInUsbClass) {
        bus.classGuid = kUsbClass;
        bus.className = "USB";
    }
    bus.description = install.busDescription;
    bus.driverKeyDwords = install.driverKeyDwords;
    // Appended after the shared values, so a name present in both lists appears twice, with the
    // bus's own value last.
    bus.driverKeyDwords.insert(bus.driverKeyDwords.end(), install.busDriverKeyDwords.begin(),
                               install.busDriverKeyDwords.end());
    pnp.Install(bus);
    if (install.modem) {
        sim::InstallEntry modem;
        modem.ids = {kModem.childId};
        modem.service = kModem.driver;
        modem.entry = hooked ? HookedEntry<TX47MDM_DriverEntry> : TX47MDM_DriverEntry;
        modem.classGuid = kModemClass;
        modem.className = "Modem";
        modem.description = "ek R47TX Modem";
        // The modem class installer gives the modem its COM name (COM3 first).
        modem.assignsComPort = true;
        modem.driverKeyDwords = install.driverKeyDwords;
        pnp.Install(modem);
    }
    // With serialPorts false the loop body never runs. The index ties kSerialPorts to
    // kEntriesWithPortName, so both must keep the same order.
    for (int i = 0; install.serialPorts && i < 2; ++i) {
        sim::InstallEntry port;
        port.ids = {kSerialPorts[i]->childId};
        port.service = kSerialPorts[i]->driver;
        port.entry = kEntriesWithPortName[i];
        port.classGuid = kPortsClass;
        port.className = "Ports";
        port.description = kSerialPorts[i]->driver;
        port.driverKeyDwords = install.driverKeyDwords;
        pnp.Install(port);
    }
}

sim::DevNode *Child(sim::usb::UsbPort *port, const std::u16string &id) {
    if (port == nullptr || port->Node() == nullptr) return nullptr;
    for (sim::DevNode *c : port->Node()->children)
        if (c->present && c->deviceId == id) return c;
    return nullptr;
}

std::string Received(const sim::usb::DeviceModel &model, uint8_t endpoint) {
    const auto bytes = model.OutBytes(endpoint);
    return std::string(bytes.begin(), bytes.end());
}

void Answer(sim::usb::DeviceModel &model, const std::string &result) {
    // Framed as a modem's verbose reply: "OK" goes out as CR LF, OK, CR LF, six bytes on endpoint
    // 0x82.
    model.Offer(kModem.in, "\r\n" + result + "\r\n");
}

}  // namespace handset
