// A port bound by the CDC class to the CDC modem protocol on the CDC ACM
// modem model: the real function object, hooks, data interface and reader.
// A test may give the model a configuration of its own (same endpoints and
// interface numbers) to exercise the descriptor walks.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "serial/modem/modem_hooks.h"
#include "tests/serial/support/serial_fixture.h"
#include "usb/cdc_acm_model.h"

namespace modemtest {

using serialtest::Dword;
using serialtest::Value;
using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;
using Record = sim::usb::DeviceModel::ControlRecord;

// The identifier the handset's MDLM descriptor carries.
std::array<uint8_t, 16> PaddingGuid();

class ModemTest : public serialtest::SerialTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs the model built from modemSettings (with `configuration` in place
    // of its own when given) and opens the port unless `open` is false.
    void Start(std::vector<Value> values = {}, bool open = true, const Bytes &configuration = {});
    // The model's configuration with `commExtras` among the communication
    // interface's functional descriptors and `dataPart` as the data
    // interface's alternate settings (default: alternate 0 with bulk IN and OUT).
    Bytes Configuration(const std::function<void(ConfigurationBuilder &)> &commExtras,
                        const std::function<void(ConfigurationBuilder &)> &dataPart = {}) const;

    VORNCDC_FUNCTION *Function() const { return ext ? (VORNCDC_FUNCTION *)ext->ClassInstance : nullptr; }
    // Requests of `type` (BMREQUEST_CLASS, BMREQUEST_VENDOR) since the last Mark.
    std::vector<Record> Since(uint8_t type) const;
    std::vector<uint8_t> CodesSince(uint8_t type) const;
    void Mark() { mark_ = modem->ControlLog().size(); }
    void SleepAndWake();

    sim::IoResult Ioctl(ULONG code, const void *in = nullptr, ULONG inLength = 0, void *out = nullptr,
                        ULONG outLength = 0) {
        return app->DeviceIoControl(handle, code, in, inLength, out, outLength);
    }

    std::shared_ptr<sim::usb::CdcAcmModel> modem;
    sim::usb::CdcAcmSettings modemSettings;
    sim::test::App::Handle handle = 0;

private:
    size_t mark_ = 0;
};

}  // namespace modemtest
