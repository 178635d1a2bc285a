// tx47mdm installed on a simulated machine as the modem class installer
// leaves it, with an application that has the COM port open and a call up:
// from then on every byte the application writes goes to the modem's far
// end and every byte the far end sends is the application's to read, with
// no delay on the modem side. Two fixtures: tx47mdm straight on a
// high-speed CDC ACM modem, and tx47mdm on tx47bus's modem child of the
// composite handset, so the difference is the bus child's share of the path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/machine.h"
#include "testkit/app.h"
#include "usb/cdc_acm_model.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace bench {

enum class Fixture {
    CdcAcm,    // tx47mdm on a plain CDC ACM modem
    BusChild,  // tx47mdm on tx47bus's modem child of the handset
};

class ModemPort {
public:
    // Installs the drivers, plugs the device (bulk packets of 512 bytes, as
    // on a high-speed bus), opens the port, sets 8N1, raises DTR and RTS and
    // dials; `error` says what failed, if anything.
    ModemPort(sim::Machine &machine, Fixture fixture);
    ~ModemPort();
    ModemPort(const ModemPort &) = delete;
    ModemPort &operator=(const ModemPort &) = delete;

    bool Ready() const { return error.empty(); }
    // The far end sends `bytes` (on the wire at once); false when the call is down.
    bool SendFromRemote(const std::string &bytes);
    // Drops the device's record of what the host sent, which tests keep
    // and a long run must not.
    void ForgetOut();
    // Closes the port and unplugs the device; the machine is then idle.
    void Shut();

    std::string error;
    sim::test::App app;
    sim::test::App::Handle handle = sim::test::App::kInvalidHandle;

private:
    void InstallDirect();
    void InstallOnBus();
    bool Dial();

    sim::Machine &machine_;
    Fixture fixture_;
    std::shared_ptr<sim::usb::CdcAcmModel> modem_;
    std::shared_ptr<sim::usb::HandsetModel> handset_;
    sim::usb::UsbPort *port_ = nullptr;
};

// Live pool by tag (bytes, blocks) from the verifier's ledger.
struct TagUse {
    size_t bytes = 0;
    size_t blocks = 0;
};
std::map<uint32_t, TagUse> PoolByTag(sim::Machine &machine);

}  // namespace bench
