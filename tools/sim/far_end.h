// The far end of a port's line as the runner's sessions see it: what the
// device took from the program, and the device sending to it. The plain CDC
// modem model answers AT commands itself; the handset model has no command
// interpreter, so its far end answers in its place, as its modem function
// would.
#pragma once

#include <cstdint>
#include <string>

#include "tests/e2e/support/handset_install.h"
#include "usb/cdc_acm_model.h"
#include "usb/device_model.h"

namespace simulate {

class FarEnd {
public:
    virtual ~FarEnd() = default;
    // Every byte the device has taken from the program so far (for a modem
    // that interprets commands, its data-mode bytes).
    virtual std::string Received() const = 0;
    virtual void Send(const std::string &bytes) = 0;
    // The answer `result` ("OK", "CONNECT") to the command line just sent;
    // nothing for a device that answers by itself.
    virtual void Answer(const std::string &result) {}
    // A line on the device's own state, or nothing.
    virtual std::string State() const { return {}; }
};

class CdcAcmFarEnd : public FarEnd {
public:
    explicit CdcAcmFarEnd(sim::usb::CdcAcmModel &modem) : modem_(modem) {}
    std::string Received() const override { return modem_.DataReceived(); }
    void Send(const std::string &bytes) override { modem_.SendFromRemote(bytes); }
    std::string State() const override {
        return std::string("the modem is ") + (modem_.InDataMode() ? "in data mode" : "in command mode") +
               ", the call " + (modem_.Online() ? "up" : "down");
    }

private:
    sim::usb::CdcAcmModel &modem_;
};

// One function of the handset, on its data interface's bulk endpoints.
class HandsetFarEnd : public FarEnd {
public:
    HandsetFarEnd(sim::usb::DeviceModel &model, const handset::Function &function)
        : model_(model), function_(function) {}
    std::string Received() const override { return handset::Received(model_, function_.out); }
    // A transfer ending on a packet boundary ends with a zero-length packet.
    void Send(const std::string &bytes) override { model_.Offer(function_.in, bytes, true); }
    void Answer(const std::string &result) override { handset::Answer(model_, result); }

private:
    sim::usb::DeviceModel &model_;
    const handset::Function &function_;
};

}  // namespace simulate
