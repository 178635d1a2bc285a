// The device side of the MCPC link requests on a CDC communication
// interface (subclass 0x88): set link (vendor 0x62, wValue the link, a
// 2-byte data stage 0x02 and the mode), take (0x60, wValue the mode) and
// release (0x63, wValue the link), each confirmed by vendor notification
// 0x31 (bmRequestType 0xC1) on the interrupt pipe. What the device does
// with each request can be scripted: confirm (after a delay), accept
// without ever confirming, stall, or refuse as busy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "usb/device_model.h"

namespace sim::usb {

constexpr uint8_t kMcpcSubclass = 0x88;
constexpr uint8_t kMcpcSetLink = 0x62, kMcpcTake = 0x60, kMcpcRelease = 0x63;
constexpr uint8_t kMcpcAnswerType = 0xC1, kMcpcAnswer = 0x31;

struct McpcSettings {
    bool enabled = false;
    // The link-0 mode list the interface carries (its descriptor makes the
    // interface an MCPC function to the host).
    std::vector<uint8_t> linkModes = {0x01, 0x02};
    // Virtual time from a request's status stage to its confirmation.
    uint64_t answerDelayMs = 0;
};

// The link-list descriptor that makes a communication interface an MCPC
// function; empty when MCPC is not enabled.
Bytes McpcLinkListDescriptor(const McpcSettings &settings);

enum class McpcBehaviour {
    Confirm,   // accept, then confirm after the answer delay
    NoAnswer,  // accept and never confirm
    Stall,     // STALL the request; nothing is confirmed
    Busy,      // fail the request (USBD_STATUS_ERROR_BUSY); nothing is confirmed
};

class McpcResponder {
public:
    // Sends one 0x31 confirmation with the request's wValue.
    using Confirm = std::function<void(uint16_t value)>;

    McpcResponder(McpcSettings settings, uint8_t interfaceNumber, Confirm confirm);
    ~McpcResponder();

    // The reply to a vendor request to the interface, or nothing when the
    // request is not one of the three.
    std::optional<Reply> Request(const SetupPacket &setup, const Bytes &outData);

    // The next `count` requests with code `request` (negative: all) get
    // `behaviour`; unscripted requests are confirmed.
    void Script(uint8_t request, McpcBehaviour behaviour, int count = -1);
    void SetAnswerDelay(uint64_t ms) { settings_.answerDelayMs = ms; }

    struct Seen {
        uint8_t request = 0;
        uint16_t value = 0;
        Bytes data;
    };
    // Every MCPC request the device received, in order (also the refused).
    const std::vector<Seen> &Requests() const { return requests_; }
    size_t Confirmations() const { return confirmations_; }
    // The device's view of the link.
    bool LinkSet() const { return linkSet_; }
    uint16_t Link() const { return link_; }
    uint8_t Mode() const { return mode_; }

private:
    McpcBehaviour Next(uint8_t request);
    void ConfirmLater(uint16_t value);

    McpcSettings settings_;
    uint8_t interface_;
    Confirm confirm_;
    std::map<uint8_t, std::vector<std::pair<McpcBehaviour, int>>> script_;
    std::vector<Seen> requests_;
    size_t confirmations_ = 0;
    bool linkSet_ = false;
    uint16_t link_ = 0;
    uint8_t mode_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sim::usb
