// An MCPC function on the CDC modem model (its communication interface
// made an MCPC one), bound through the CDC interface class with the quiet
// protocol of the CDC tests and the serial layer's real start, stop and
// power callbacks; a lower filter below the driver can take over the
// requests going down.
#pragma once

#include <functional>
#include <vector>

#include "serial/mcpc/mcpc_link.h"
#include "tests/serial/cdc/cdc_fixture.h"

namespace mcpctest {

using serialtest::Dword;
using serialtest::Value;

// One MCPC request as the device saw it.
struct Seen {
    uint8_t request;
    uint16_t value;
    sim::usb::Bytes data;
    bool operator==(const Seen &o) const { return request == o.request && value == o.value && data == o.data; }
};
std::ostream &operator<<(std::ostream &os, const Seen &s);

class McpcTest : public cdctest::CdcTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs the MCPC modem; `script` runs on its responder before the plug
    // (so it covers the requests of the start).
    void PlugMcpc(std::vector<Value> values = {}, std::function<void(sim::usb::McpcResponder &)> script = {});
    sim::usb::McpcResponder &Device() { return *acm->Mcpc(); }
    std::vector<Seen> Requests();
    // The requests the device saw since the last call.
    std::vector<Seen> NewRequests();
    // The device's clear-halt requests so far.
    size_t ClearHalts() const;
    LONG_PTR References();

    // Runs on every internal device control going down, when set.
    std::function<NTSTATUS(PDEVICE_OBJECT filter, PIRP irp)> below;
    sim::usb::CdcAcmSettings settings;

private:
    size_t seen_ = 0;
};

// The clear-halt of the framework's stall recovery (endpoint 0x80); the
// notification reader's pipe resets go to the interrupt endpoint.
const sim::usb::ControlMatch kHaltClearing(0x02, USB_REQUEST_CLEAR_FEATURE, std::nullopt, 0x80);

// Whether the request going down is one of the MCPC vendor requests.
bool IsMcpcRequest(PIRP irp);

}  // namespace mcpctest
