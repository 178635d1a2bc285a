// The KLSI bridge model: its descriptors, vendor requests and bulk framing.
#include "usb/klsi_model.h"

#include <algorithm>

namespace sim::usb {

namespace {

constexpr size_t kPacket = 64;
constexpr size_t kPacketData = 62;
constexpr uint16_t kReadRegister = 7;
constexpr size_t kRegisterWriteLength = 11;

const std::vector<uint32_t> kRates = {115200, 57600, 38400, 28800, 19200, 14400, 9600, 7200, 4800, 2400, 1200, 600};

}  // namespace

KlsiModel::KlsiModel(KlsiSettings settings) : klsi_(std::move(settings)), rates_(kRates) {
    if (klsi_.protocol == 4) rates_.push_back(230400);
    BuildDescriptors();
}

void KlsiModel::BuildDescriptors() {
    SetDeviceDescriptor(
        DeviceDescriptorBuilder().Usb(0x0110).MaxPacket0(8).Ids(klsi_.vendorId, klsi_.productId).Build());
    ConfigurationBuilder config;
    config.Value(1).Interface(klsi_.interfaceNumber, 0, klsi_.interfaceClass, klsi_.interfaceSubClass, klsi_.protocol);
    config.Endpoint(klsi_.bulkIn, USB_ENDPOINT_TYPE_BULK, klsi_.bulkMaxPacket)
        .Endpoint(klsi_.bulkOut, USB_ENDPOINT_TYPE_BULK, klsi_.bulkMaxPacket);
    if (klsi_.interruptEndpoint) config.Endpoint(klsi_.interruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
    AddConfiguration(config.Build());
}

uint32_t KlsiModel::RateOf(const KlsiLine &line) const {
    return line.baudIndex < rates_.size() ? rates_[line.baudIndex] : 0;
}

uint32_t KlsiModel::Register(uint16_t address) const {
    auto it = klsi_.registers.find(address);
    return it == klsi_.registers.end() ? 0 : it->second;
}

Reply KlsiModel::ClassOrVendorRequest(const SetupPacket &setup, const Bytes &outData) {
    if (setup.Type() != BMREQUEST_VENDOR) return Reply::Stall();
    switch (setup.bRequest) {
        case kSetLine:
            if (setup.DeviceToHost() || outData.size() < 5 || outData[0] != 5) return Reply::Stall();
            lines_.push_back({outData[1], outData[2], outData[3], outData[4]});
            return Reply::Ack();
        case kGetLines: {
            if (!setup.DeviceToHost()) return Reply::Stall();
            Bytes reply = {lineStates_, 0};
            reply.resize(std::min<size_t>(reply.size(), setup.wLength));
            return Reply::WithData(reply);
        }
        case kSetControlLines:
            controlLines_ = setup.wValue & 3;
            controlRequests_.push_back(setup.wValue);
            return Reply::Ack();
        case kSetFlow:
            flowRequests_.push_back(setup.wValue);
            return Reply::Ack();
        case kRegister:
            return RegisterRequest(setup, outData);
        default:
            return Reply::Stall();
    }
}

Reply KlsiModel::RegisterRequest(const SetupPacket &setup, const Bytes &outData) {
    if (setup.DeviceToHost()) {
        if (setup.wValue != kReadRegister) return Reply::Stall();
        const uint32_t value = Register(setup.wIndex);
        Bytes reply = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        reply.resize(std::min<size_t>(reply.size(), setup.wLength));
        return Reply::WithData(reply);
    }
    if (outData.size() < kRegisterWriteLength || outData[0] != 0xB6 || outData[1] != 0xC3) return Reply::Stall();
    const uint16_t address = uint16_t(outData[5] | (outData[6] << 8));
    const uint32_t value =
        uint32_t(outData[7]) | uint32_t(outData[8]) << 8 | uint32_t(outData[9]) << 16 | uint32_t(outData[10]) << 24;
    klsi_.registers[address] = value;
    registerWrites_.emplace_back(address, value);
    return Reply::Ack();
}

void KlsiModel::OnOut(uint8_t endpoint, const Bytes &data) {
    if (endpoint != klsi_.bulkOut) return;
    std::string decoded;
    // Every packet starts a new count, whatever the previous one held.
    for (size_t at = 0; at + 2 <= data.size(); at += kPacket) {
        const uint16_t count = uint16_t(data[at] | (data[at + 1] << 8));
        outCounts_.push_back(count);
        const size_t room = std::min(data.size() - at - 2, kPacketData);
        decoded.append(data.begin() + long(at + 2), data.begin() + long(at + 2 + std::min<size_t>(count, room)));
    }
    received_ += decoded;
    if (klsi_.echo && !decoded.empty()) SendFromRemote(decoded);
}

void KlsiModel::SendFromRemote(const std::string &bytes) {
    for (size_t at = 0; at < bytes.size(); at += kPacketData) {
        const size_t count = std::min(kPacketData, bytes.size() - at);
        Bytes packet = {uint8_t(count), 0};
        packet.insert(packet.end(), bytes.begin() + long(at), bytes.begin() + long(at + count));
        const bool full = packet.size() == kPacket;
        OfferPacket(klsi_.bulkIn, std::move(packet));
        if (full) OfferPacket(klsi_.bulkIn, {});
    }
}

}  // namespace sim::usb
