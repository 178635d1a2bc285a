// A KLSI USB-to-serial bridge: one vendor interface (class, subclass 0xFF;
// bInterfaceProtocol names the chip version) with bulk IN, bulk OUT and an
// unused interrupt IN endpoint. It answers the bridge's vendor requests
// (line settings, line states, control lines, flow mode, register reads
// and writes) and frames bulk data as the chip does: every packet a
// little-endian 16-bit count and up to 62 data bytes. Failures are scripted
// through the base model (InjectControl: stalls, short or empty replies)
// or by offering raw packets (1-byte packets, counts that lie).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "usb/device_model.h"

namespace sim::usb {

struct KlsiSettings {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    uint8_t interfaceNumber = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0xFF;
    uint8_t protocol = 2;  // 2: V2.0, 4: V3.0, anything else V1.0
    bool interruptEndpoint = true;  // the third endpoint
    uint8_t bulkIn = 0x81;
    uint8_t bulkOut = 0x02;
    uint8_t interruptIn = 0x83;
    uint16_t bulkMaxPacket = 64;
    // Register 0x046A's factory value is the one the host patches.
    std::map<uint16_t, uint32_t> registers = {{0x046A, 0xC024FFFF}, {0xC024, 0x00000111}, {0xC028, 0x00000222}};
    // Bytes from the far end are what the host sent (a loopback plug).
    bool echo = false;
};

// One set-line request as the chip took it.
struct KlsiLine {
    uint8_t baudIndex = 0;
    uint8_t wordLength = 0;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
};

class KlsiModel : public DeviceModel {
public:
    explicit KlsiModel(KlsiSettings settings = {});

    static constexpr uint8_t kSetLine = 0x01, kGetLines = 0x02, kSetControlLines = 0x03, kSetFlow = 0x05,
                             kRegister = 0xFF;
    // Line-state bits of the GET_LINES reply's first byte.
    static constexpr uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;

    const KlsiSettings &Klsi() const { return klsi_; }
    // The chip's rate list; the set-line request's index points into it.
    const std::vector<uint32_t> &Rates() const { return rates_; }
    // The rate of a set-line request (0 for an index past the list).
    uint32_t RateOf(const KlsiLine &line) const;

    // Every set-line request, in order.
    const std::vector<KlsiLine> &LineRequests() const { return lines_; }
    bool Dtr() const { return (controlLines_ & 1) != 0; }
    bool Rts() const { return (controlLines_ & 2) != 0; }
    // wValue of every set-control-lines and set-flow request, in order.
    const std::vector<uint16_t> &ControlLineRequests() const { return controlRequests_; }
    const std::vector<uint16_t> &FlowRequests() const { return flowRequests_; }
    uint32_t Register(uint16_t address) const;
    // (address, value) of every register write, in order.
    const std::vector<std::pair<uint16_t, uint32_t>> &RegisterWrites() const { return registerWrites_; }

    // The lines the chip reports (kCts | kDsr ...).
    void SetLines(uint8_t lines) { lineStates_ = lines; }

    // Data from the far end, offered in packets of up to 62 data bytes; a
    // full 64-byte packet is followed by a zero-length one, so each packet
    // ends its transfer.
    void SendFromRemote(const std::string &bytes);
    // The data bytes the host sent, decoded from its packets.
    const std::string &DataReceived() const { return received_; }
    // The count of every OUT packet, in order.
    const std::vector<uint16_t> &OutPacketCounts() const { return outCounts_; }

protected:
    Reply ClassOrVendorRequest(const SetupPacket &setup, const Bytes &outData) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

private:
    void BuildDescriptors();
    Reply RegisterRequest(const SetupPacket &setup, const Bytes &outData);

    KlsiSettings klsi_;
    std::vector<uint32_t> rates_;
    std::vector<KlsiLine> lines_;
    uint16_t controlLines_ = 0;
    std::vector<uint16_t> controlRequests_;
    std::vector<uint16_t> flowRequests_;
    std::vector<std::pair<uint16_t, uint32_t>> registerWrites_;
    uint8_t lineStates_ = 0;
    std::string received_;
    std::vector<uint16_t> outCounts_;
};

}  // namespace sim::usb
