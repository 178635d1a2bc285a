// The device side of a simulated USB device: what it answers on the wire.
// A model knows its descriptors, answers control requests, holds the data it
// offers on each IN endpoint as packets, captures what the host sends on each
// OUT endpoint, and can be scripted to stall, fail, NAK or never answer. It
// knows nothing of IRPs or URBs: the USB stack (hub port PDO and transfer
// executor) turns those into the calls below.
//
// How the executor drives a model. Every call returns a Reply:
//   - Control(setup, outData) for each control transfer on the default pipe.
//   - TakeIn(endpoint, room) for the IN transfer at the head of an endpoint's
//     queue: it takes whole packets up to `room` bytes. Reply::ended says the
//     transfer is complete (room filled, or a short or zero-length packet);
//     otherwise the executor keeps what it got and calls again after the
//     model signals the endpoint.
//   - Out(endpoint, data) for the OUT transfer at the head of its queue.
//   - Answer::Nak: nothing yet; present the same transfer again after the
//     endpoint is signalled. Answer::NoAnswer: the device will never answer
//     this transfer; it stays pending until cancelled. Stall and Fail end the
//     transfer with Reply::status.
// Listeners are told the endpoint address whenever something changed there
// (data offered, hold released, halt set, fault injected); they run
// synchronously inside the call that made the change, so an executor should
// schedule its completion rather than complete inline.
//
// Models run on the simulated machine's single processor; they take no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "km/km.h"
#include "usb/descriptor_builder.h"

namespace sim::usb {

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 3; }  // BMREQUEST_STANDARD / _CLASS / _VENDOR
    uint8_t Recipient() const { return bmRequestType & 0x1F; }  // BMREQUEST_TO_*

    // The 8 bytes of a setup stage, little-endian.
    static SetupPacket FromBytes(const uint8_t *bytes);
    Bytes ToBytes() const;
};

enum class Answer {
    Data,      // data for the host (a control data stage or IN packets)
    Ack,       // handshake without data: an OUT or no-data request accepted
    Nak,       // nothing yet; try again when the endpoint is signalled
    Stall,     // STALL handshake
    Fail,      // a transaction error, in `status`
    NoAnswer,  // never answered: pending until the host cancels it
};

struct Reply {
    Answer answer = Answer::Ack;
    Bytes data;
    bool ended = false;  // IN transfers: complete the transfer now
    USBD_STATUS status = USBD_STATUS_SUCCESS;

    static Reply WithData(Bytes data);
    static Reply Ack();
    static Reply Nak();
    static Reply Stall();
    static Reply Fail(USBD_STATUS status);
    static Reply NoAnswer();
};

// A pattern over setup packets; an empty field matches anything.
struct ControlMatch {
    ControlMatch() = default;
    ControlMatch(std::optional<uint8_t> type, std::optional<uint8_t> request = std::nullopt,
                 std::optional<uint16_t> value = std::nullopt, std::optional<uint16_t> index = std::nullopt)
        : bmRequestType(type), bRequest(request), wValue(value), wIndex(index) {}

    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;

    bool Matches(const SetupPacket &setup) const;
};

struct DeviceModelSettings {
    // Packet size of an endpoint that no descriptor names.
    uint16_t defaultMaxPacket = 64;
    // A packet longer than the room left in an IN transfer ends it with this
    // status, the buffer filled with what fitted.
    USBD_STATUS overrunStatus = USBD_STATUS_DATA_OVERRUN;
    // Devices commonly ignore the LANGID of a string request; when set, a
    // string the device has not in the asked language is stalled instead of
    // returned in its first language.
    bool strictStringLanguage = false;
};

class DeviceModel {
public:
    using Listener = std::function<void(uint8_t endpointAddress)>;

    explicit DeviceModel(DeviceModelSettings settings = {});
    virtual ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // --- descriptors ---
    void SetDeviceDescriptor(Bytes bytes);
    // Configurations in GET_DESCRIPTOR index order.
    void AddConfiguration(Bytes bytes);
    void ReplaceConfiguration(size_t index, Bytes bytes);
    // Strings; the language table (string 0) lists the languages in the order
    // first used, unless set explicitly.
    void SetString(uint8_t index, std::string_view utf8, uint16_t languageId = 0x0409);
    void SetStringDescriptor(uint8_t index, uint16_t languageId, Bytes bytes);
    void SetLanguageTable(Bytes bytes);
    // Any other descriptor served by a device GET_DESCRIPTOR (qualifier, BOS...).
    void SetOtherDescriptor(uint8_t type, uint8_t index, Bytes bytes);

    const Bytes &DeviceDescriptor() const { return device_; }
    size_t ConfigurationCount() const { return configurations_.size(); }
    const Bytes &ConfigurationDescriptor(size_t index) const { return configurations_.at(index); }
    std::optional<Bytes> StringDescriptorFor(uint8_t index, uint16_t languageId) const;

    // --- the host's side of the wire (the executor) ---
    Reply Control(const SetupPacket &setup, const Bytes &outData = {});
    Reply TakeIn(uint8_t endpoint, uint32_t room);
    Reply Out(uint8_t endpoint, const Bytes &data);
    // A bus reset: unconfigured, halts cleared, queued IN data dropped.
    void Reset();

    int AddListener(Listener listener);
    void RemoveListener(int id);

    // --- the device's side (tests and derived models) ---
    // Queues `data` on an IN endpoint as packets of its maximum packet size;
    // `zeroLengthIfFull` adds a zero-length packet after a final full packet
    // so that the host sees the end of the message. Empty data queues one
    // zero-length packet.
    void Offer(uint8_t endpoint, const Bytes &data, bool zeroLengthIfFull = false);
    void Offer(uint8_t endpoint, std::string_view text, bool zeroLengthIfFull = false);
    // One packet as given, of any size (a packet longer than the maximum
    // packet size is how babble looks).
    void OfferPacket(uint8_t endpoint, Bytes packet);
    size_t PendingInPackets(uint8_t endpoint) const;
    size_t PendingInBytes(uint8_t endpoint) const;

    // OUT data the host sent: per transfer, and joined.
    const std::vector<Bytes> &OutTransfers(uint8_t endpoint) const;
    Bytes OutBytes(uint8_t endpoint) const;
    void ClearOut(uint8_t endpoint);

    // Endpoint halt (STALL on every transfer until cleared by CLEAR_FEATURE
    // ENDPOINT_HALT, a reset, or ClearHalt from the stack's reset-pipe).
    void SetHalt(uint8_t endpoint, bool halted);
    void ClearHalt(uint8_t endpoint) { SetHalt(endpoint, false); }
    bool Halted(uint8_t endpoint) const;

    // NAK everything on an endpoint (0: control requests) until released.
    void Hold(uint8_t endpoint);
    void Release(uint8_t endpoint);
    bool Holding(uint8_t endpoint) const;

    // The next `count` transfers that reach the endpoint get `reply`
    // (Stall, Fail or NoAnswer); a Stall also halts the endpoint.
    void InjectEndpoint(uint8_t endpoint, Reply reply, int count = 1);
    // The next `count` control requests matching `match` get `reply` instead
    // of their normal answer; a negative count never runs out.
    void InjectControl(ControlMatch match, Reply reply, int count = 1);

    uint16_t MaxPacket(uint8_t endpoint) const;
    void SetMaxPacket(uint8_t endpoint, uint16_t size);

    // Device state as the host set it.
    uint8_t ConfigurationValue() const { return configurationValue_; }
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    bool RemoteWakeEnabled() const { return remoteWake_; }
    uint8_t Address() const { return address_; }

    struct ControlRecord {
        SetupPacket setup;
        Bytes outData;
        Reply reply;
    };
    // Every control request answered (NAKed presentations are not recorded).
    const std::vector<ControlRecord> &ControlLog() const { return controlLog_; }
    std::vector<ControlRecord> ControlLogFor(const ControlMatch &match) const;

    const DeviceModelSettings &Settings() const { return settings_; }

protected:
    // The request after scripted faults: standard requests by default, the
    // rest to ClassOrVendorRequest.
    virtual Reply HandleControl(const SetupPacket &setup, const Bytes &outData);
    virtual Reply StandardRequest(const SetupPacket &setup, const Bytes &outData);
    virtual Reply ClassOrVendorRequest(const SetupPacket &setup, const Bytes &outData);
    // OUT data accepted on an endpoint (after it was captured).
    virtual void OnOut(uint8_t endpoint, const Bytes &data) {}
    virtual void OnReset() {}

    void Signal(uint8_t endpoint);

private:
    struct Endpoint {
        std::deque<Bytes> packets;
        std::vector<Bytes> out;
        bool halted = false;
        bool holding = false;
        std::deque<std::pair<Reply, int>> injected;
    };
    struct InjectedControl {
        ControlMatch match;
        Reply reply;
        int count;
    };
    Endpoint &Ep(uint8_t endpoint) { return endpoints_[endpoint]; }
    const Endpoint *FindEp(uint8_t endpoint) const;
    std::optional<Reply> TakeInjected(Endpoint &ep, uint8_t endpoint);
    Reply GetDescriptor(const SetupPacket &setup) const;
    const Bytes *ConfigurationByValue(uint8_t value) const;
    bool HasInterface(uint8_t interfaceNumber, std::optional<uint8_t> alternate) const;

    DeviceModelSettings settings_;
    Bytes device_;
    std::vector<Bytes> configurations_;
    std::map<std::pair<uint8_t, uint16_t>, Bytes> strings_;  // (index, language)
    std::vector<uint16_t> languages_;
    std::optional<Bytes> languageTable_;
    std::map<std::pair<uint8_t, uint8_t>, Bytes> other_;  // (type, index)

    std::map<uint8_t, Endpoint> endpoints_;
    std::map<uint8_t, uint16_t> maxPacketOverride_;
    std::vector<InjectedControl> injectedControl_;
    std::vector<ControlRecord> controlLog_;
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;

    uint8_t configurationValue_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    bool remoteWake_ = false;
    uint8_t address_ = 0;
};

// A device whose control answers are a table the test fills. Entries added
// later take precedence; requests no entry matches get the standard answers
// (descriptors, configuration) or a STALL.
class ScriptedDevice : public DeviceModel {
public:
    using Handler = std::function<Reply(const SetupPacket &setup, const Bytes &outData)>;
    using OutHandler = std::function<void(uint8_t endpoint, const Bytes &data)>;

    explicit ScriptedDevice(DeviceModelSettings settings = {}) : DeviceModel(settings) {}

    // Answers matching requests with `reply`, `times` times (negative: always).
    ScriptedDevice &On(ControlMatch match, Reply reply, int times = -1);
    ScriptedDevice &On(ControlMatch match, Handler handler, int times = -1);
    // Called with the OUT data the device accepts (to echo, say).
    void OnOutData(OutHandler handler) { outHandler_ = std::move(handler); }

protected:
    Reply HandleControl(const SetupPacket &setup, const Bytes &outData) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;

private:
    struct Entry {
        ControlMatch match;
        Handler handler;
        int times;
    };
    std::vector<Entry> table_;
    OutHandler outHandler_;
};

}  // namespace sim::usb
