// A simulated machine on which tx47mdm is installed as a modem driver would
// be: the PnP manager loads it by hardware ID on a plugged CDC ACM modem
// model, and the modem class installer has given each modem a COM name
// (from COM3 on). Applications reach the port through the Win32 comm API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pnp_manager.h"
#include "kernel/power_manager.h"
#include "serial/state/serial_state.h"
#include "sim/io_manager.h"
#include "sim/registry.h"
#include "testkit/machine_test.h"
#include "usb/cdc_acm_model.h"
#include "usb/hub.h"

namespace e2e {

extern const char kSerialComm[];  // the SERIALCOMM device map key
extern const char kService[];     // "tx47mdm"

class ModemMachineTest : public sim::test::MachineTest {
protected:
    // As on the machine a terminal runs on: timers expire on clock ticks.
    sim::MachineSettings Settings() const override;
    void SetUp() override;
    // DWORD settings the driver's INF writes into each modem's driver key.
    virtual std::vector<std::pair<std::string, uint32_t>> DriverSettings() const { return {}; }
    void TearDown() override;

    // Plugs a modem model and runs until the PnP manager is done with it.
    sim::usb::UsbPort *Plug(sim::usb::CdcAcmSettings settings = {});
    void Unplug(sim::usb::UsbPort *port);
    // tx47mdm's device on a plugged port, null when it has none.
    PDEVICE_OBJECT Fdo(sim::usb::UsbPort *port);
    VORNMODEM_SERIAL_STATE *Serial(sim::usb::UsbPort *port);
    std::u16string DeviceName(sim::usb::UsbPort *port);
    std::shared_ptr<sim::usb::CdcAcmModel> Modem(size_t i) const { return modems_.at(i); }
    // Pool blocks of the driver's tags still allocated.
    size_t LiveDriverBlocks();

    sim::PnpManager *pnp = nullptr;
    sim::PowerManager *pm = nullptr;
    sim::IoManager *io = nullptr;
    sim::Registry *registry = nullptr;
    sim::usb::UsbHost *usb = nullptr;

private:
    std::vector<sim::usb::UsbPort *> ports_;
    std::vector<std::shared_ptr<sim::usb::CdcAcmModel>> modems_;
};

std::u16string Wide(const std::string &text);

}  // namespace e2e
