#include "usb/mcpc_responder.h"

#include <utility>

#include "sim/machine.h"

namespace sim::usb {

Bytes McpcLinkListDescriptor(const McpcSettings &settings) {
    if (!settings.enabled) return {};
    // CS_INTERFACE, subtype 0x11 (the link-0 list), a reserved byte, the modes.
    Bytes d = {uint8_t(4 + settings.linkModes.size()), 0x24, 0x11, 0x00};
    d.insert(d.end(), settings.linkModes.begin(), settings.linkModes.end());
    return d;
}

McpcResponder::McpcResponder(McpcSettings settings, uint8_t interfaceNumber, Confirm confirm)
    : settings_(std::move(settings)), interface_(interfaceNumber), confirm_(std::move(confirm)) {}

McpcResponder::~McpcResponder() = default;

void McpcResponder::Script(uint8_t request, McpcBehaviour behaviour, int count) {
    script_[request].push_back({behaviour, count});
}

McpcBehaviour McpcResponder::Next(uint8_t request) {
    auto it = script_.find(request);
    if (it == script_.end() || it->second.empty()) return McpcBehaviour::Confirm;
    auto &entry = it->second.front();
    const McpcBehaviour behaviour = entry.first;
    if (entry.second > 0 && --entry.second == 0) it->second.erase(it->second.begin());
    return behaviour;
}

void McpcResponder::ConfirmLater(uint16_t value) {
    Machine *m = CurrentMachineOrNull();
    if (!m || settings_.answerDelayMs == 0) {
        ++confirmations_;
        confirm_(value);
        return;
    }
    std::weak_ptr<int> alive = alive_;
    m->At(settings_.answerDelayMs * kMillisecond, [this, alive, value] {
        if (alive.expired()) return;
        ++confirmations_;
        confirm_(value);
    });
}

std::optional<Reply> McpcResponder::Request(const SetupPacket &s, const Bytes &out) {
    if (s.Type() != BMREQUEST_VENDOR || s.Recipient() != BMREQUEST_TO_INTERFACE || s.wIndex != interface_ ||
        s.DeviceToHost())
        return std::nullopt;
    if (s.bRequest != kMcpcSetLink && s.bRequest != kMcpcTake && s.bRequest != kMcpcRelease) return std::nullopt;
    requests_.push_back({s.bRequest, s.wValue, out});
    switch (Next(s.bRequest)) {
        case McpcBehaviour::Stall: return Reply::Stall();
        case McpcBehaviour::Busy: return Reply::Fail(USBD_STATUS_ERROR_BUSY);
        case McpcBehaviour::NoAnswer: return Reply::Ack();
        case McpcBehaviour::Confirm: break;
    }
    if (s.bRequest == kMcpcSetLink) {
        // The data stage: 0x02, then the mode.
        if (out.size() < 2 || out[0] != 0x02) return Reply::Stall();
        linkSet_ = true;
        link_ = s.wValue;
        mode_ = out[1];
    } else if (s.bRequest == kMcpcTake) {
        mode_ = uint8_t(s.wValue);
    } else {
        linkSet_ = false;
        mode_ = 0;
    }
    ConfirmLater(s.wValue);
    return Reply::Ack();
}

}  // namespace sim::usb
