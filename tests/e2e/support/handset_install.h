// The handset's driver set installed on a simulated machine as its INFs and
// class installers install it: tx47bus on the composite device, tx47mdm on
// the modem child (COM name from the modem class installer), tx47diag and
// tx47kmmo on the diagnostic and high-speed children (COM names written by
// the ports class installer before their AddDevice). Shared by the
// end-to-end tests, the uninstaller's round trip and the simulation runner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pnp_manager.h"
#include "sim/machine.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace handset {

// One function of the handset as an application meets it.
struct Function {
    const char *driver;      // service name
    std::u16string childId;  // the bus child's device ID
    const char *com;         // its COM name
    uint8_t in, out;         // the bulk endpoints of its data interface
};

extern const Function kModem;       // tx47mdm, COM3
extern const Function kDiagnostic;  // tx47diag, COM7
extern const Function kHighSpeed;   // tx47kmmo, COM8
// The two serial-port functions, in the order of their interfaces.
extern const Function *const kSerialPorts[2];

struct Install {
    bool modem = true;  // tx47mdm on the modem child
    bool serialPorts = true;  // tx47diag and tx47kmmo on theirs
    std::string busDescription = "ek R47TX USB Composite Device";
    // The bus in the USB setup class, as the bus INF puts it; otherwise in none.
    bool busInUsbClass = false;
    // DWORD values every driver key gets (the INFs' AddReg).
    std::vector<std::pair<std::string, uint32_t>> driverKeyDwords;
    // DWORD values only the bus's driver key gets, after those (the bus
    // INF's own AddReg: the switches of its system-setting fixes).
    std::vector<std::pair<std::string, uint32_t>> busDriverKeyDwords;
    // Called with each driver's object once its DriverEntry has succeeded,
    // before its first device is added: where a test hooks the dispatch
    // routines to watch the requests that reach the driver.
    void (*afterEntry)(PDRIVER_OBJECT driver) = nullptr;
};

// What an installed system has for serial ports: the SERIALCOMM device map
// and the Ports key.
void PrepareSerialRegistry(sim::Machine &machine);
// Installs the drivers (after PrepareSerialRegistry).
void InstallDrivers(sim::Machine &machine, const Install &install = {});

// The present bus child of a plugged handset with device ID `id`, or null.
sim::DevNode *Child(sim::usb::UsbPort *port, const std::u16string &id);

// Bytes the handset took on an OUT endpoint so far.
std::string Received(const sim::usb::DeviceModel &model, uint8_t endpoint);
// The handset's modem function answering a command line ("OK", "CONNECT").
void Answer(sim::usb::DeviceModel &model, const std::string &result);

}  // namespace handset
