// What the tests do in place of the (later) transfer executor: setup
// packets for the default pipe and draining an IN endpoint.
#pragma once

#include <string>
#include <vector>

#include "usb/device_model.h"

namespace sim::usb::test {

inline SetupPacket Request(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                           uint16_t wLength) {
    return SetupPacket{bmRequestType, bRequest, wValue, wIndex, wLength};
}

inline std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }
inline Bytes Raw(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The packets queued on an IN endpoint, one transfer of one packet each.
inline std::vector<Bytes> DrainPackets(DeviceModel &device, uint8_t endpoint) {
    std::vector<Bytes> packets;
    for (;;) {
        Reply r = device.TakeIn(endpoint, device.MaxPacket(endpoint));
        if (r.answer != Answer::Data) break;
        packets.push_back(r.data);
    }
    return packets;
}

// Everything queued on an IN endpoint, as text.
inline std::string DrainText(DeviceModel &device, uint8_t endpoint) {
    std::string all;
    for (const Bytes &p : DrainPackets(device, endpoint)) all += Text(p);
    return all;
}

}  // namespace sim::usb::test
