// The composite handset: a CDC ACM modem function, two MDLM functions (the
// diagnostic port and the high-speed port, each naming its build's MDLM
// identifier), each of these three inside an interface association, and an
// MCPC interface (subclass 0x88) with its two link lists and a union over
// its data interface. It answers the bus driver's start request (vendor
// 0xC0/0x11, three bytes, byte 2 saying ready) after a settable number of
// not-ready answers, and accepts any other class or vendor request, so the
// stored start command shows in the control log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "usb/device_model.h"

namespace sim::usb {

// The MDLM identifiers of the two builds that serve the handset's MDLM
// functions: tx47diag's diagnostic port and tx47kmmo's high-speed port.
extern const std::array<uint8_t, 16> kDiagnosticMdlmId;
extern const std::array<uint8_t, 16> kHighSpeedMdlmId;

struct HandsetSettings {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x47B0;
    uint16_t bcdDevice = 0x0100;
    std::string serialNumber = "47B00001";
    // Link-0 and link-1 mode lists of the MCPC interface.
    std::vector<uint8_t> link0Modes = {0x01, 0x02};
    std::vector<uint8_t> link1Modes = {0x03};
    // Start request: this many not-ready answers before the ready one.
    int notReadyAnswers = 0;
    uint8_t readyByte = 1;
    // Bytes of the start request's answer (3 is right; fewer is a broken device).
    size_t startAnswerLength = 3;
    // Packet size of the modem function's bulk pipes (512 as on a high-speed bus).
    uint16_t modemBulkMaxPacket = 64;
};

class HandsetModel : public DeviceModel {
public:
    explicit HandsetModel(HandsetSettings settings = {});

    const HandsetSettings &Handset() const { return handset_; }
    // The start requests the device saw.
    size_t StartRequests() const { return startRequests_; }

    // Interface numbers.
    static constexpr uint8_t kModemControl = 0, kModemData = 1;
    static constexpr uint8_t kDiagnosticControl = 2, kDiagnosticData = 3;
    static constexpr uint8_t kHighSpeedControl = 4, kHighSpeedData = 5;
    static constexpr uint8_t kMcpc = 6, kMcpcData = 7;

    // The configuration descriptor of these settings.
    static Bytes Configuration(const HandsetSettings &settings);

protected:
    Reply ClassOrVendorRequest(const SetupPacket &setup, const Bytes &outData) override;

private:
    HandsetSettings handset_;
    size_t startRequests_ = 0;
};

}  // namespace sim::usb
