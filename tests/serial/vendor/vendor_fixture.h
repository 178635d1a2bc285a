// A port bound to the CP210x-style bridge protocol on the bridge model,
// through a match entry of the protocol's own hooks (as tx47mdm lists it),
// opened as an application opens it.
#pragma once

#include <vector>

#include "serial/vendor/vendor_protocol.h"
#include "tests/serial/support/serial_fixture.h"
#include "usb/cp210x_model.h"

namespace serialtest {

class VendorTest : public SerialTest {
protected:
    void TearDown() override;
    // Plugs the bridge model and opens the port unless `open` is false.
    void Start(std::vector<Value> values = {}, bool open = true);
    void Settle() { machine().RunFor(100); }

    sim::IoResult Ioctl(ULONG code, const void *in, ULONG inLength, void *out = nullptr, ULONG outLength = 0) {
        return app->DeviceIoControl(handle, code, in, inLength, out, outLength);
    }
    template <typename T>
    sim::IoResult Set(ULONG code, const T &value) {
        return Ioctl(code, &value, sizeof value);
    }
    ULONG ModemStatus();
    ULONG DtrRts();
    // The vendor requests of `bRequest` the bridge answered so far.
    std::vector<sim::usb::DeviceModel::ControlRecord> Requests(uint8_t request) const;
    size_t Count(uint8_t request) const { return Requests(request).size(); }
    VORNMODEM_VENDOR_CONTEXT *Context() const { return VORNMODEM_VendorContextOf(Serial()); }

    sim::usb::Cp210xSettings bridgeSettings;
    std::shared_ptr<sim::usb::Cp210xModel> bridge;
    sim::test::App::Handle handle = 0;
};

}  // namespace serialtest
