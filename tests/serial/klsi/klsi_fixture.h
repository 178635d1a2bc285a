// A port on the KLSI bridge model, bound through tx47mdm's own interface
// match table on the serial test driver: the bridge's interface is matched
// and bound by the KLSI entry, and the port is opened unless asked not to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial/klsi/klsi_protocol.h"
#include "tests/serial/support/serial_fixture.h"
#include "usb/klsi_model.h"

namespace serialtest {

class KlsiTest : public SerialTest {
protected:
    void TearDown() override;
    // Plugs the model made from `chipSettings` (after `prepareChip` ran on
    // it) with `values` in the driver key, and opens the port when `open`.
    void Start(std::vector<Value> values = {}, bool open = true);
    bool Bound() const;
    void OpenPort();
    void ClosePort();

    sim::IoResult Ioctl(ULONG code, const void *in, ULONG inLength, void *out = nullptr, ULONG outLength = 0) {
        return app->DeviceIoControl(handle, code, in, inLength, out, outLength);
    }
    template <typename T>
    sim::IoResult Set(ULONG code, const T &value) {
        return Ioctl(code, &value, sizeof value);
    }
    // Reads return at once with what the ring holds.
    void ReadsReturnAtOnce();
    std::string ReadAvailable(ULONG length = 512);
    // Control requests with bRequest `request` the chip answered.
    size_t Requests(uint8_t type, uint8_t request) const;

    sim::usb::KlsiSettings chipSettings;
    std::function<void(sim::usb::KlsiModel &)> prepareChip;
    std::shared_ptr<sim::usb::KlsiModel> chip;
    sim::test::App::Handle handle = 0;
};

}  // namespace serialtest
