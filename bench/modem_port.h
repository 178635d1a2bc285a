// tx47mdm installed on a simulated machine as the modem class installer
// leaves it, on a high-speed CDC ACM modem model, with an application that
// has the COM port open and a call up: from then on every byte the
// application writes goes to the modem's far end and every byte the far
// end sends is the application's to read, with no delay on the modem side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/machine.h"
#include "testkit/app.h"
#include "usb/cdc_acm_model.h"
#include "usb/hub.h"

namespace bench {

class ModemPort {
public:
    // Installs the driver, plugs the modem (bulk packets of 512 bytes, as on
    // a high-speed bus), opens the port, sets 8N1, raises DTR and RTS and dials;
    // `error` says what failed, if anything.
    ModemPort(sim::Machine &machine, sim::usb::CdcAcmSettings::DataMode mode);
    ~ModemPort();
    ModemPort(const ModemPort &) = delete;
    ModemPort &operator=(const ModemPort &) = delete;

    bool Ready() const { return error.empty(); }
    // Closes the port and unplugs the modem; the machine is then idle.
    void Shut();

    std::string error;
    sim::test::App app;
    sim::test::App::Handle handle = sim::test::App::kInvalidHandle;
    std::shared_ptr<sim::usb::CdcAcmModel> modem;

private:
    sim::Machine &machine_;
    sim::usb::UsbPort *port_ = nullptr;
};

// Live pool by tag (bytes, blocks) from the verifier's ledger.
struct TagUse {
    size_t bytes = 0;
    size_t blocks = 0;
};
std::map<uint32_t, TagUse> PoolByTag(sim::Machine &machine);

}  // namespace bench
