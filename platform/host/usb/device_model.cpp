#include "usb/device_model.h"

#include <stdexcept>

namespace sim::usb {

// --- small records ---

SetupPacket SetupPacket::FromBytes(const uint8_t *b) {
    SetupPacket s;
    s.bmRequestType = b[0];
    s.bRequest = b[1];
    s.wValue = uint16_t(b[2] | b[3] << 8);
    s.wIndex = uint16_t(b[4] | b[5] << 8);
    s.wLength = uint16_t(b[6] | b[7] << 8);
    return s;
}

Bytes SetupPacket::ToBytes() const {
    return {bmRequestType,       bRequest,           uint8_t(wValue), uint8_t(wValue >> 8), uint8_t(wIndex),
            uint8_t(wIndex >> 8), uint8_t(wLength), uint8_t(wLength >> 8)};
}

Reply Reply::WithData(Bytes data) {
    Reply r;
    r.answer = Answer::Data;
    r.data = std::move(data);
    return r;
}

Reply Reply::Ack() { return Reply{}; }

Reply Reply::Nak() {
    Reply r;
    r.answer = Answer::Nak;
    return r;
}

Reply Reply::Stall() {
    Reply r;
    r.answer = Answer::Stall;
    r.status = USBD_STATUS_STALL_PID;
    r.ended = true;
    return r;
}

Reply Reply::Fail(USBD_STATUS status) {
    Reply r;
    r.answer = Answer::Fail;
    r.status = status;
    r.ended = true;
    return r;
}

Reply Reply::NoAnswer() {
    Reply r;
    r.answer = Answer::NoAnswer;
    return r;
}

bool ControlMatch::Matches(const SetupPacket &s) const {
    return (!bmRequestType || *bmRequestType == s.bmRequestType) && (!bRequest || *bRequest == s.bRequest) &&
           (!wValue || *wValue == s.wValue) && (!wIndex || *wIndex == s.wIndex);
}

// --- descriptors ---

DeviceModel::DeviceModel(DeviceModelSettings settings) : settings_(settings) {}

DeviceModel::~DeviceModel() = default;

void DeviceModel::SetDeviceDescriptor(Bytes bytes) { device_ = std::move(bytes); }

void DeviceModel::AddConfiguration(Bytes bytes) { configurations_.push_back(std::move(bytes)); }

void DeviceModel::ReplaceConfiguration(size_t index, Bytes bytes) { configurations_.at(index) = std::move(bytes); }

void DeviceModel::SetString(uint8_t index, std::string_view utf8, uint16_t languageId) {
    SetStringDescriptor(index, languageId, StringDescriptor(utf8));
}

void DeviceModel::SetStringDescriptor(uint8_t index, uint16_t languageId, Bytes bytes) {
    bool known = false;
    for (uint16_t l : languages_) known = known || l == languageId;
    if (!known) languages_.push_back(languageId);
    strings_[{index, languageId}] = std::move(bytes);
}

void DeviceModel::SetLanguageTable(Bytes bytes) { languageTable_ = std::move(bytes); }

void DeviceModel::SetOtherDescriptor(uint8_t type, uint8_t index, Bytes bytes) {
    other_[{type, index}] = std::move(bytes);
}

std::optional<Bytes> DeviceModel::StringDescriptorFor(uint8_t index, uint16_t languageId) const {
    if (index == 0) {
        if (languageTable_) return *languageTable_;
        if (languages_.empty()) return std::nullopt;
        return LanguageTable(languages_);
    }
    auto it = strings_.find({index, languageId});
    if (it != strings_.end()) return it->second;
    if (settings_.strictStringLanguage) return std::nullopt;
    for (uint16_t l : languages_) {
        it = strings_.find({index, l});
        if (it != strings_.end()) return it->second;
    }
    return std::nullopt;
}

const Bytes *DeviceModel::ConfigurationByValue(uint8_t value) const {
    for (const Bytes &c : configurations_)
        if (c.size() >= 6 && c[5] == value) return &c;
    return nullptr;
}

namespace {

// Walks the descriptors of a configuration blob, stopping at the first one
// whose length does not fit.
template <class Fn>
void ForEachDescriptor(const Bytes &blob, Fn fn) {
    size_t at = 0;
    while (at + 2 <= blob.size()) {
        uint8_t len = blob[at];
        if (len < 2 || at + len > blob.size()) break;
        fn(&blob[at], len);
        at += len;
    }
}

}  // namespace

bool DeviceModel::HasInterface(uint8_t interfaceNumber, std::optional<uint8_t> alternate) const {
    const Bytes *config = ConfigurationByValue(configurationValue_);
    if (!config) return false;
    bool found = false;
    ForEachDescriptor(*config, [&](const uint8_t *d, uint8_t len) {
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 4 && d[2] == interfaceNumber &&
            (!alternate || d[3] == *alternate))
            found = true;
    });
    return found;
}

uint16_t DeviceModel::MaxPacket(uint8_t endpoint) const {
    auto o = maxPacketOverride_.find(endpoint);
    if (o != maxPacketOverride_.end()) return o->second;
    // The active interface settings when configured; before that, the first
    // configuration that names the endpoint.
    const Bytes *active = ConfigurationByValue(configurationValue_);
    std::vector<const Bytes *> candidates;
    if (configurationValue_ && active)
        candidates.push_back(active);
    else
        for (const Bytes &c : configurations_) candidates.push_back(&c);
    for (const Bytes *config : candidates) {
        std::optional<uint16_t> found;
        bool inActiveSetting = true;
        ForEachDescriptor(*config, [&](const uint8_t *d, uint8_t len) {
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 4)
                inActiveSetting = !configurationValue_ || d[3] == AlternateSetting(d[2]);
            if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 6 && d[2] == endpoint && inActiveSetting && !found)
                found = uint16_t((d[4] | d[5] << 8) & 0x7FF);
        });
        if (found && *found) return *found;
    }
    return settings_.defaultMaxPacket;
}

void DeviceModel::SetMaxPacket(uint8_t endpoint, uint16_t size) { maxPacketOverride_[endpoint] = size; }

uint8_t DeviceModel::AlternateSetting(uint8_t interfaceNumber) const {
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

// --- control requests ---

Reply DeviceModel::Control(const SetupPacket &setup, const Bytes &outData) {
    if (Holding(0)) return Reply::Nak();
    std::optional<Reply> reply;
    for (auto &inj : injectedControl_) {
        if (inj.count != 0 && inj.match.Matches(setup)) {
            if (inj.count > 0) --inj.count;
            reply = inj.reply;
            break;
        }
    }
    if (!reply) reply = HandleControl(setup, outData);
    if (reply->answer == Answer::Data) {
        if (!setup.DeviceToHost()) {
            reply = Reply::Ack();
        } else if (reply->data.size() > setup.wLength) {
            reply->data.resize(setup.wLength);
        }
    }
    if (reply->answer != Answer::Nak) controlLog_.push_back({setup, setup.DeviceToHost() ? Bytes{} : outData, *reply});
    return *reply;
}

Reply DeviceModel::HandleControl(const SetupPacket &setup, const Bytes &outData) {
    if (setup.Type() == BMREQUEST_STANDARD) return StandardRequest(setup, outData);
    return ClassOrVendorRequest(setup, outData);
}

Reply DeviceModel::ClassOrVendorRequest(const SetupPacket &, const Bytes &) { return Reply::Stall(); }

Reply DeviceModel::GetDescriptor(const SetupPacket &s) const {
    uint8_t type = uint8_t(s.wValue >> 8);
    uint8_t index = uint8_t(s.wValue);
    if (s.Recipient() != BMREQUEST_TO_DEVICE) return Reply::Stall();
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            if (index != 0 || device_.empty()) return Reply::Stall();
            return Reply::WithData(device_);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            if (index >= configurations_.size()) return Reply::Stall();
            return Reply::WithData(configurations_[index]);
        case USB_STRING_DESCRIPTOR_TYPE: {
            auto str = StringDescriptorFor(index, s.wIndex);
            if (!str) return Reply::Stall();
            return Reply::WithData(*str);
        }
        default: {
            auto it = other_.find({type, index});
            if (it == other_.end()) return Reply::Stall();
            return Reply::WithData(it->second);
        }
    }
}

Reply DeviceModel::StandardRequest(const SetupPacket &s, const Bytes &) {
    const bool in = s.DeviceToHost();
    const uint8_t recipient = s.Recipient();
    switch (s.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            if (!in) return Reply::Stall();
            return GetDescriptor(s);
        case USB_REQUEST_SET_ADDRESS:
            if (in || recipient != BMREQUEST_TO_DEVICE || s.wValue > 127) return Reply::Stall();
            address_ = uint8_t(s.wValue);
            return Reply::Ack();
        case USB_REQUEST_GET_CONFIGURATION:
            if (!in || recipient != BMREQUEST_TO_DEVICE) return Reply::Stall();
            return Reply::WithData({configurationValue_});
        case USB_REQUEST_SET_CONFIGURATION: {
            if (in || recipient != BMREQUEST_TO_DEVICE) return Reply::Stall();
            uint8_t value = uint8_t(s.wValue);
            if (value != 0 && !ConfigurationByValue(value)) return Reply::Stall();
            configurationValue_ = value;
            alternates_.clear();
            for (auto &[address, ep] : endpoints_)
                if (address != 0) ep.halted = false;
            return Reply::Ack();
        }
        case USB_REQUEST_GET_INTERFACE:
            if (!in || recipient != BMREQUEST_TO_INTERFACE || !configurationValue_ ||
                !HasInterface(uint8_t(s.wIndex), std::nullopt))
                return Reply::Stall();
            return Reply::WithData({AlternateSetting(uint8_t(s.wIndex))});
        case USB_REQUEST_SET_INTERFACE:
            if (in || recipient != BMREQUEST_TO_INTERFACE || !configurationValue_ ||
                !HasInterface(uint8_t(s.wIndex), uint8_t(s.wValue)))
                return Reply::Stall();
            alternates_[uint8_t(s.wIndex)] = uint8_t(s.wValue);
            return Reply::Ack();
        case USB_REQUEST_GET_STATUS: {
            if (!in) return Reply::Stall();
            uint16_t status = 0;
            if (recipient == BMREQUEST_TO_DEVICE) {
                const Bytes *config = ConfigurationByValue(configurationValue_);
                if (!config && !configurations_.empty()) config = &configurations_[0];
                if (config && config->size() > 7 && ((*config)[7] & USB_CONFIG_SELF_POWERED))
                    status |= USB_GETSTATUS_SELF_POWERED;
                if (remoteWake_) status |= USB_GETSTATUS_REMOTE_WAKEUP_ENABLED;
            } else if (recipient == BMREQUEST_TO_ENDPOINT) {
                status = Halted(uint8_t(s.wIndex)) ? 1 : 0;
            } else if (recipient != BMREQUEST_TO_INTERFACE) {
                return Reply::Stall();
            }
            return Reply::WithData({uint8_t(status), uint8_t(status >> 8)});
        }
        case USB_REQUEST_SET_FEATURE:
        case USB_REQUEST_CLEAR_FEATURE: {
            if (in) return Reply::Stall();
            bool set = s.bRequest == USB_REQUEST_SET_FEATURE;
            if (recipient == BMREQUEST_TO_DEVICE && s.wValue == USB_FEATURE_REMOTE_WAKEUP) {
                remoteWake_ = set;
                return Reply::Ack();
            }
            if (recipient == BMREQUEST_TO_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_STALL) {
                uint8_t endpoint = uint8_t(s.wIndex);
                if ((endpoint & 0x0F) != 0) SetHalt(endpoint, set);
                return Reply::Ack();
            }
            return Reply::Stall();
        }
        default:
            return Reply::Stall();
    }
}

std::vector<DeviceModel::ControlRecord> DeviceModel::ControlLogFor(const ControlMatch &match) const {
    std::vector<ControlRecord> out;
    for (const auto &r : controlLog_)
        if (match.Matches(r.setup)) out.push_back(r);
    return out;
}

void DeviceModel::InjectControl(ControlMatch match, Reply reply, int count) {
    // Newest first, so a later script wins over an earlier one.
    injectedControl_.insert(injectedControl_.begin(), InjectedControl{match, std::move(reply), count});
    Signal(0);
}

// --- endpoints ---

const DeviceModel::Endpoint *DeviceModel::FindEp(uint8_t endpoint) const {
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? nullptr : &it->second;
}

std::optional<Reply> DeviceModel::TakeInjected(Endpoint &ep, uint8_t endpoint) {
    if (ep.injected.empty()) return std::nullopt;
    auto &front = ep.injected.front();
    Reply reply = front.first;
    if (--front.second <= 0) ep.injected.pop_front();
    if (reply.answer == Answer::Stall) ep.halted = true;
    return reply;
}

Reply DeviceModel::TakeIn(uint8_t endpoint, uint32_t room) {
    Endpoint &ep = Ep(endpoint);
    if (ep.holding) return Reply::Nak();
    if (ep.halted) return Reply::Stall();
    if (auto injected = TakeInjected(ep, endpoint)) return *injected;
    Reply reply = Reply::WithData({});
    const uint16_t maxPacket = MaxPacket(endpoint);
    while (!ep.packets.empty()) {
        Bytes &packet = ep.packets.front();
        size_t left = room - reply.data.size();
        if (packet.size() > left) {
            // Babble: the host takes what fits and fails the transfer.
            reply.data.insert(reply.data.end(), packet.begin(), packet.begin() + left);
            ep.packets.pop_front();
            reply.answer = Answer::Fail;
            reply.status = settings_.overrunStatus;
            reply.ended = true;
            return reply;
        }
        reply.data.insert(reply.data.end(), packet.begin(), packet.end());
        bool shortPacket = packet.size() < maxPacket;
        ep.packets.pop_front();
        if (shortPacket || reply.data.size() == room) {
            reply.ended = true;
            return reply;
        }
    }
    if (reply.data.empty()) return Reply::Nak();
    return reply;
}

Reply DeviceModel::Out(uint8_t endpoint, const Bytes &data) {
    Endpoint &ep = Ep(endpoint);
    if (ep.holding) return Reply::Nak();
    if (ep.halted) return Reply::Stall();
    if (auto injected = TakeInjected(ep, endpoint)) return *injected;
    ep.out.push_back(data);
    OnOut(endpoint, data);
    return Reply::Ack();
}

void DeviceModel::Reset() {
    configurationValue_ = 0;
    alternates_.clear();
    remoteWake_ = false;
    address_ = 0;
    for (auto &[address, ep] : endpoints_) {
        ep.packets.clear();
        ep.halted = false;
    }
    OnReset();
}

int DeviceModel::AddListener(Listener listener) {
    int id = nextListener_++;
    listeners_[id] = std::move(listener);
    return id;
}

void DeviceModel::RemoveListener(int id) { listeners_.erase(id); }

void DeviceModel::Signal(uint8_t endpoint) {
    // A listener may add or remove listeners while it runs.
    auto copy = listeners_;
    for (auto &[id, fn] : copy)
        if (listeners_.count(id)) fn(endpoint);
}

void DeviceModel::Offer(uint8_t endpoint, const Bytes &data, bool zeroLengthIfFull) {
    Endpoint &ep = Ep(endpoint);
    const size_t maxPacket = MaxPacket(endpoint);
    if (data.empty()) {
        ep.packets.emplace_back();
    } else {
        for (size_t at = 0; at < data.size(); at += maxPacket)
            ep.packets.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + maxPacket));
        if (zeroLengthIfFull && data.size() % maxPacket == 0) ep.packets.emplace_back();
    }
    Signal(endpoint);
}

void DeviceModel::Offer(uint8_t endpoint, std::string_view text, bool zeroLengthIfFull) {
    Offer(endpoint, Bytes(text.begin(), text.end()), zeroLengthIfFull);
}

void DeviceModel::OfferPacket(uint8_t endpoint, Bytes packet) {
    Ep(endpoint).packets.push_back(std::move(packet));
    Signal(endpoint);
}

size_t DeviceModel::PendingInPackets(uint8_t endpoint) const {
    const Endpoint *ep = FindEp(endpoint);
    return ep ? ep->packets.size() : 0;
}

size_t DeviceModel::PendingInBytes(uint8_t endpoint) const {
    const Endpoint *ep = FindEp(endpoint);
    size_t n = 0;
    if (ep)
        for (const Bytes &p : ep->packets) n += p.size();
    return n;
}

const std::vector<Bytes> &DeviceModel::OutTransfers(uint8_t endpoint) const {
    static const std::vector<Bytes> none;
    const Endpoint *ep = FindEp(endpoint);
    return ep ? ep->out : none;
}

Bytes DeviceModel::OutBytes(uint8_t endpoint) const {
    Bytes all;
    for (const Bytes &t : OutTransfers(endpoint)) all.insert(all.end(), t.begin(), t.end());
    return all;
}

void DeviceModel::ClearOut(uint8_t endpoint) { Ep(endpoint).out.clear(); }

void DeviceModel::SetHalt(uint8_t endpoint, bool halted) {
    Ep(endpoint).halted = halted;
    Signal(endpoint);
}

bool DeviceModel::Halted(uint8_t endpoint) const {
    const Endpoint *ep = FindEp(endpoint);
    return ep && ep->halted;
}

void DeviceModel::Hold(uint8_t endpoint) { Ep(endpoint).holding = true; }

void DeviceModel::Release(uint8_t endpoint) {
    Ep(endpoint).holding = false;
    Signal(endpoint);
}

bool DeviceModel::Holding(uint8_t endpoint) const {
    const Endpoint *ep = FindEp(endpoint);
    return ep && ep->holding;
}

void DeviceModel::InjectEndpoint(uint8_t endpoint, Reply reply, int count) {
    if (reply.answer != Answer::Stall && reply.answer != Answer::Fail && reply.answer != Answer::NoAnswer)
        throw std::invalid_argument("an endpoint fault is a stall, a failure or no answer");
    if (count <= 0) return;
    Ep(endpoint).injected.emplace_back(std::move(reply), count);
    Signal(endpoint);
}

// --- scripted device ---

ScriptedDevice &ScriptedDevice::On(ControlMatch match, Reply reply, int times) {
    return On(match, [reply](const SetupPacket &, const Bytes &) { return reply; }, times);
}

ScriptedDevice &ScriptedDevice::On(ControlMatch match, Handler handler, int times) {
    table_.insert(table_.begin(), Entry{match, std::move(handler), times});
    return *this;
}

Reply ScriptedDevice::HandleControl(const SetupPacket &setup, const Bytes &outData) {
    for (Entry &e : table_) {
        if (e.times != 0 && e.match.Matches(setup)) {
            if (e.times > 0) --e.times;
            return e.handler(setup, outData);
        }
    }
    return DeviceModel::HandleControl(setup, outData);
}

void ScriptedDevice::OnOut(uint8_t endpoint, const Bytes &data) {
    if (outHandler_) outHandler_(endpoint, data);
}

}  // namespace sim::usb
