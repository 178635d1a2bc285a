/*
 * Simulates the device end of a vendor-request serial bridge: control requests change stored line
 * state, and bytes travel over one bulk pair. ClassOrVendorRequest is where the host's settings
 * arrive, while SetInputLines and SendFromRemote act for the far end of the line. The two meet in
 * the escape character, which the host sets by request and which decides whether line changes and
 * matching data bytes are marked in the bulk IN stream. Loopback joins the directions, but only
 * after the host has enabled the interface.
 */
#include "usb/cp210x_model.h"

#include <algorithm>
#include <utility>

namespace sim::usb {

namespace {

constexpr uint8_t kVendorOut = 0x41;
constexpr uint8_t kVendorIn = 0xC1;
constexpr uint32_t kBaseClock = 3686400;
constexpr uint8_t kLsrMstEscape = 0x00;  // SERIAL_LSRMST_ESCAPE
constexpr uint8_t kLsrMstMst = 0x03;     // SERIAL_LSRMST_MST

// Writes little-endian whatever the host's byte order. The buffer must already reach at + 4, since
// nothing here grows it.
void Put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

}  // namespace

// Offsets not written below stay zero. PacketLength stays 64 even when propertiesReplyLength cuts
// the reply, so a short reply still announces the full size.
Bytes Cp210xModel::DefaultProperties() {
    // SERIAL_COMMPROP: lengths and version, service mask, then the limits
    // and capabilities; the bridge gives its maximum rate as a rate.
    Bytes p(64, 0);
    Put16(p, 0, 64);            // PacketLength
    Put16(p, 2, 1);             // PacketVersion
    Put32(p, 4, 1);             // ServiceMask: SERIAL_SP_SERIALCOMM
    Put32(p, 12, 640);          // MaxTxQueue
    Put32(p, 16, 640);          // MaxRxQueue
    Put32(p, 20, 921600);       // MaxBaud, as a rate
    Put32(p, 24, 1);            // ProvSubType
    Put32(p, 28, 0x013F);       // ProvCapabilities
    Put32(p, 32, 0x7F);         // SettableParams
    Put32(p, 36, 0x1007FFFF);   // SettableBaud: every standard rate and user rates
    Put16(p, 40, 0x000F);       // SettableData: 5 to 8 bits
    Put16(p, 42, 0x1F07);       // SettableStopParity
    Put32(p, 44, 640);          // CurrentTxQueue
    Put32(p, 48, 640);          // CurrentRxQueue
    return p;
}

Cp210xModel::Cp210xModel(Cp210xSettings settings) : bridge_(std::move(settings)) {
    // An empty image is replaced before any request can ask for it, so GET_PROPS and Bridge() both
    // show the image in use.
    if (bridge_.properties.empty()) bridge_.properties = DefaultProperties();
    SetDeviceDescriptor(DeviceDescriptorBuilder()
                            .Usb(0x0110)
                            .MaxPacket0(64)
                            .Ids(bridge_.vendorId, bridge_.productId)
                            .Release(bridge_.bcdDevice)
                            .Build());
    ConfigurationBuilder config;
    config.Value(1)
        .Interface(bridge_.interfaceNumber, 0, bridge_.interfaceClass, bridge_.interfaceSubClass, 0)
        .Endpoint(bridge_.bulkIn, USB_ENDPOINT_TYPE_BULK, bridge_.bulkMaxPacket)
        .Endpoint(bridge_.bulkOut, USB_ENDPOINT_TYPE_BULK, bridge_.bulkMaxPacket);
    AddConfiguration(config.Build());
}

std::vector<uint8_t> Cp210xModel::VendorRequests() const {
    std::vector<uint8_t> out;
    // Selects by request type alone, so a logged vendor request counts whatever its recipient.
    for (const ControlRecord &r : ControlLog())
        if (r.setup.Type() == BMREQUEST_VENDOR) out.push_back(r.setup.bRequest);
    return out;
}

Reply Cp210xModel::Limited(Bytes data, const std::optional<size_t> &limit) const {
    // The limit only shortens: 0 gives an empty data reply, and a limit above the size changes
    // nothing.
    if (limit && data.size() > *limit) data.resize(*limit);
    return Reply::WithData(std::move(data));
}

Reply Cp210xModel::ClassOrVendorRequest(const SetupPacket &s, const Bytes &out) {
    if (s.Type() != BMREQUEST_VENDOR || s.Recipient() != BMREQUEST_TO_INTERFACE || s.wIndex != bridge_.interfaceNumber)
        return Reply::Stall();
    if (s.bmRequestType == kVendorIn) {
        switch (s.bRequest) {
            case kGetMdmSts: return Reply::WithData({modemStatus_});
            case kGetProps: return Limited(bridge_.properties, bridge_.propertiesReplyLength);
            case kGetCommStatus: {
                Bytes b(19, 0);
                Put32(b, 0, commStatus_.errors);
                Put32(b, 4, commStatus_.holdReasons);
                Put32(b, 8, commStatus_.inQueue);
                Put32(b, 12, commStatus_.outQueue);
                b[16] = commStatus_.eof;
                b[17] = commStatus_.waitForImmediate;
                // Cleared only after being copied into the reply, and even if the length limit
                // then cuts it off. The other fields stay until SetCommStatus replaces them.
                commStatus_.errors = 0;  // read-clear, as a UART's error word
                return Limited(std::move(b), bridge_.commStatusReplyLength);
            }
            default: return Reply::Stall();
        }
    }
    if (s.bmRequestType != kVendorOut) return Reply::Stall();
    switch (s.bRequest) {
        case kIfcEnable: enabled_ = s.wValue != 0; return Reply::Ack();
        case kSetBaudDiv: {
            if (s.wValue == 0) return Reply::Stall();
            for (uint32_t rate : bridge_.refusedRates)
                if (uint16_t((2 * kBaseClock / rate + 1) >> 1) == s.wValue) return Reply::Stall();
            divisor_ = s.wValue;
            return Reply::Ack();
        }
        case kSetLineCtl: lineControl_ = s.wValue; return Reply::Ack();
        case kSetBreak: breakOn_ = s.wValue != 0; return Reply::Ack();
        case kImmChar:
            immediate_.push_back(uint8_t(s.wValue));
            // Also counts as received by the far end, but is not looped back as bulk OUT data is.
            received_.push_back(uint8_t(s.wValue));
            return Reply::Ack();
        case kSetMhs:
            // The high byte says which lines the low byte sets.
            if (s.wValue & 0x0100) modemStatus_ = uint8_t((modemStatus_ & ~0x01) | (s.wValue & 0x01));
            if (s.wValue & 0x0200) modemStatus_ = uint8_t((modemStatus_ & ~0x02) | (s.wValue & 0x02));
            return Reply::Ack();
        case kSetXon: xoff_ = false; return Reply::Ack();
        case kSetXoff: xoff_ = true; return Reply::Ack();
        // Only counted; the line settings and escape character survive, unlike in OnReset.
        case kReset: ++resets_; return Reply::Ack();
        case kPurge: purges_.push_back(s.wValue); return Reply::Ack();
        case kSetFlow:
            // A wrong length stalls before the assignment, so the previous flow settings remain.
            if (out.size() != 16) return Reply::Stall();
            flow_ = out;
            return Reply::Ack();
        case kEmbedEvents: escape_ = uint8_t(s.wValue); return Reply::Ack();
        case kSetChars:
            if (out.size() != 6) return Reply::Stall();
            chars_ = out;
            return Reply::Ack();
        default: return Reply::Stall();
    }
}

void Cp210xModel::SetInputLines(uint8_t lines) {
    const uint8_t before = modemStatus_;
    modemStatus_ = uint8_t((modemStatus_ & 0x0F) | (lines & 0xF0));
    if (escape_ != 0 && before != modemStatus_) OfferPacket(bridge_.bulkIn, {escape_, kLsrMstMst, modemStatus_});
}

void Cp210xModel::SendFromRemote(const Bytes &data) {
    Bytes framed;
    for (uint8_t b : data) {
        framed.push_back(b);
        // Without the marker the host would read this data byte as the start of an event. With
        // escape 0xEC, 41 EC 42 goes out as 41 EC 00 42.
        if (escape_ != 0 && b == escape_) framed.push_back(kLsrMstEscape);
    }
    Offer(bridge_.bulkIn, framed);
}

void Cp210xModel::OnOut(uint8_t endpoint, const Bytes &data) {
    if (endpoint != bridge_.bulkOut) return;
    // Recorded even while the interface is disabled; enabling matters only for the loopback, whose
    // bytes are escaped like any far-end data.
    received_.insert(received_.end(), data.begin(), data.end());
    if (bridge_.loopback && enabled_ && !data.empty()) SendFromRemote(data);
}

void Cp210xModel::OnReset() {
    // Loopback and embedded events stay off until the host requests them again. Divisor, line
    // control, modem status and the recorded bytes carry over.
    enabled_ = false;
    escape_ = 0;
}

}  // namespace sim::usb
