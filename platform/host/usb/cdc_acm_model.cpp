#include "usb/cdc_acm_model.h"

#include <cstring>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "sim/machine.h"

namespace sim::usb {

namespace {

constexpr uint16_t kSteadyBits = USB_CDC_SERIAL_STATE_DCD | USB_CDC_SERIAL_STATE_DSR;

std::string Upper(std::string s) {
    for (char &c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// A notification as the interrupt pipe carries it: the 8-byte header, with
// the data length it announces, then the data. Sized once, so the data is
// copied into room that is already there.
constexpr size_t kNotificationHeaderLength = 8;

Bytes NotificationBytes(uint8_t requestType, uint8_t notification, uint16_t value, uint8_t interface,
                        uint16_t announced, const Bytes &data) {
    Bytes b(kNotificationHeaderLength + data.size());
    b[0] = requestType;
    b[1] = notification;
    b[2] = uint8_t(value);
    b[3] = uint8_t(value >> 8);
    b[4] = interface;
    b[5] = 0;
    b[6] = uint8_t(announced);
    b[7] = uint8_t(announced >> 8);
    std::copy(data.begin(), data.end(), b.begin() + kNotificationHeaderLength);
    return b;
}

}  // namespace

CdcAcmModel::CdcAcmModel(CdcAcmSettings settings) : acm_(std::move(settings)), lineCoding_(acm_.initialLineCoding) {
    BuildDescriptors();
    if (acm_.mcpc.enabled)
        mcpc_ = std::make_unique<McpcResponder>(acm_.mcpc, acm_.commInterface, [this](uint16_t value) {
            SendNotification(kMcpcAnswerType, kMcpcAnswer, value, {});
        });
}

CdcAcmModel::~CdcAcmModel() = default;

void CdcAcmModel::BuildDescriptors() {
    const bool hasSerial = !acm_.serialNumber.empty();
    SetDeviceDescriptor(DeviceDescriptorBuilder()
                            .Usb(0x0200)
                            .Class(USB_DEVICE_CLASS_COMMUNICATIONS)
                            .MaxPacket0(64)
                            .Ids(acm_.vendorId, acm_.productId)
                            .Release(acm_.bcdDevice)
                            .Strings(1, 2, hasSerial ? 3 : 0)
                            .Build());
    ConfigurationBuilder config;
    config.Value(1)
        .Attributes(USB_CONFIG_BUS_POWERED)
        .MaxPowerMa(100)
        .Interface(acm_.commInterface, 0, USB_CDC_CLASS_COMMUNICATIONS,
                   acm_.mcpc.enabled ? kMcpcSubclass : USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_AT_V250)
        .CdcHeader(0x0110)
        .CdcCallManagement(acm_.callManagementCapabilities, acm_.dataInterface)
        .CdcAcm(acm_.acmCapabilities)
        .CdcUnion(acm_.commInterface, {acm_.dataInterface})
        .Raw(McpcLinkListDescriptor(acm_.mcpc));
    if (acm_.mdlmGuid) config.CdcMdlm(*acm_.mdlmGuid).CdcMdlmDetail(0, acm_.mdlmDetail);
    config.Endpoint(acm_.interruptIn, USB_ENDPOINT_TYPE_INTERRUPT, acm_.interruptMaxPacket, acm_.interruptInterval)
        .Interface(acm_.dataInterface, 0, USB_CDC_CLASS_DATA, 0, 0)
        .Endpoint(acm_.bulkIn, USB_ENDPOINT_TYPE_BULK, acm_.bulkMaxPacket)
        .Endpoint(acm_.bulkOut, USB_ENDPOINT_TYPE_BULK, acm_.bulkMaxPacket);
    AddConfiguration(config.Build());
    SetString(1, acm_.manufacturer, acm_.languageId);
    SetString(2, acm_.product, acm_.languageId);
    if (hasSerial) SetString(3, acm_.serialNumber, acm_.languageId);
}

uint16_t CdcAcmModel::CommFeature(uint16_t selector) const {
    auto it = commFeatures_.find(selector);
    return it == commFeatures_.end() ? 0 : it->second;
}

// --- class requests ---

Reply CdcAcmModel::ClassOrVendorRequest(const SetupPacket &s, const Bytes &out) {
    if (mcpc_)
        if (std::optional<Reply> reply = mcpc_->Request(s, out)) return *reply;
    if (s.Type() == BMREQUEST_VENDOR && s.Recipient() == BMREQUEST_TO_DEVICE) return PaddingRequest(s);
    if (s.Type() != BMREQUEST_CLASS || s.Recipient() != BMREQUEST_TO_INTERFACE || s.wIndex != acm_.commInterface)
        return Reply::Stall();
    const bool in = s.DeviceToHost();
    auto capable = [&](uint8_t bit) { return !acm_.stallUnadvertisedRequests || (acm_.acmCapabilities & bit); };
    auto validFeature = [&] {
        return s.wValue == USB_CDC_FEATURE_ABSTRACT_STATE || s.wValue == USB_CDC_FEATURE_COUNTRY_SETTING;
    };
    switch (s.bRequest) {
        case USB_CDC_REQUEST_SET_LINE_CODING:
            if (in || !capable(USB_CDC_ACM_CAP_LINE) || out.size() < sizeof(USB_CDC_LINE_CODING)) return Reply::Stall();
            lineCoding_.dwDTERate = ULONG(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
            lineCoding_.bCharFormat = out[4];
            lineCoding_.bParityType = out[5];
            lineCoding_.bDataBits = out[6];
            return Reply::Ack();
        case USB_CDC_REQUEST_GET_LINE_CODING: {
            if (!in || !capable(USB_CDC_ACM_CAP_LINE)) return Reply::Stall();
            uint32_t rate = lineCoding_.dwDTERate;
            return Reply::WithData({uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24),
                                    lineCoding_.bCharFormat, lineCoding_.bParityType, lineCoding_.bDataBits});
        }
        case USB_CDC_REQUEST_SET_CONTROL_LINE_STATE:
            if (in || !capable(USB_CDC_ACM_CAP_LINE)) return Reply::Stall();
            SetControlLines(s.wValue & (USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS));
            return Reply::Ack();
        case USB_CDC_REQUEST_SEND_BREAK: {
            if (in || !capable(USB_CDC_ACM_CAP_SEND_BREAK)) return Reply::Stall();
            breakRequests_.push_back(s.wValue);
            uint64_t serial = ++breakSerial_;
            breakOn_ = s.wValue != 0;
            if (s.wValue != 0 && s.wValue != USB_CDC_BREAK_UNTIL_CLEARED) {
                // A timed break ends by itself; without a clock it is momentary.
                if (CurrentMachineOrNull())
                    After(s.wValue, [this, serial] {
                        if (breakSerial_ == serial) breakOn_ = false;
                    });
                else
                    breakOn_ = false;
            }
            return Reply::Ack();
        }
        case USB_CDC_REQUEST_SET_COMM_FEATURE:
            if (in || !capable(USB_CDC_ACM_CAP_COMM_FEATURE) || !validFeature() || out.size() < 2)
                return Reply::Stall();
            commFeatures_[s.wValue] = uint16_t(out[0] | out[1] << 8);
            return Reply::Ack();
        case USB_CDC_REQUEST_GET_COMM_FEATURE: {
            if (!in || !capable(USB_CDC_ACM_CAP_COMM_FEATURE) || !validFeature()) return Reply::Stall();
            uint16_t v = CommFeature(s.wValue);
            return Reply::WithData({uint8_t(v), uint8_t(v >> 8)});
        }
        case USB_CDC_REQUEST_CLEAR_COMM_FEATURE:
            if (in || !capable(USB_CDC_ACM_CAP_COMM_FEATURE) || !validFeature()) return Reply::Stall();
            commFeatures_.erase(s.wValue);
            return Reply::Ack();
        default:
            return Reply::Stall();
    }
}

void CdcAcmModel::SetControlLines(uint16_t lines) {
    const bool dtrWas = Dtr();
    controlLines_ = lines;
    if (dtrWas && !Dtr() && online_ && acm_.hangUpOnDtrDrop) {
        HangUp();
        SendResult(Result::NoCarrier);
    }
    UpdateFollowedBits();
}

// --- notifications ---

void CdcAcmModel::OfferNotification(uint8_t notification, uint16_t value, const Bytes &data) {
    Offer(acm_.interruptIn, NotificationBytes(USB_CDC_NOTIFICATION_REQUEST_TYPE, notification, value,
                                              acm_.commInterface, uint16_t(data.size()), data));
}

void CdcAcmModel::SendNotification(uint8_t bmRequestType, uint8_t notification, uint16_t value, const Bytes &data,
                                   const std::vector<size_t> &packetSizes, bool zeroLengthPacket,
                                   std::optional<uint16_t> wLength) {
    const uint16_t announced = wLength.value_or(uint16_t(data.size()));
    const Bytes b = NotificationBytes(bmRequestType, notification, value, acm_.commInterface, announced, data);
    size_t at = 0;
    for (size_t size : packetSizes) {
        const size_t end = std::min(b.size(), at + size);
        OfferPacket(acm_.interruptIn, Bytes(b.begin() + at, b.begin() + end));
        at = end;
    }
    if (at < b.size() || packetSizes.empty()) Offer(acm_.interruptIn, Bytes(b.begin() + at, b.end()));
    if (zeroLengthPacket) OfferPacket(acm_.interruptIn, {});
}

void CdcAcmModel::NotifySerialState(uint16_t bitmap) {
    OfferNotification(USB_CDC_NOTIFY_SERIAL_STATE, 0, {uint8_t(bitmap), uint8_t(bitmap >> 8)});
}

void CdcAcmModel::SetSerialState(uint16_t steadyBits) {
    steadyBits &= kSteadyBits;
    if (steadyBits == steady_) return;
    steady_ = steadyBits;
    NotifySerialState(steady_);
}

void CdcAcmModel::PulseSerialState(uint16_t eventBits) { NotifySerialState(steady_ | (eventBits & ~kSteadyBits)); }

void CdcAcmModel::NotifyNetworkConnection(bool connected) {
    OfferNotification(USB_CDC_NOTIFY_NETWORK_CONNECTION, connected ? 1 : 0, {});
}

void CdcAcmModel::NotifyResponseAvailable() { OfferNotification(USB_CDC_NOTIFY_RESPONSE_AVAILABLE, 0, {}); }

void CdcAcmModel::UpdateFollowedBits() {
    uint16_t s = steady_;
    auto follow = [&](uint16_t bit, bool on) { s = on ? uint16_t(s | bit) : uint16_t(s & ~bit); };
    if (acm_.dsrFollowsDtr) follow(USB_CDC_SERIAL_STATE_DSR, Dtr());
    if (acm_.dcdFollowsCarrier)
        follow(USB_CDC_SERIAL_STATE_DCD, online_);
    else if (acm_.dcdFollowsDtr)
        follow(USB_CDC_SERIAL_STATE_DCD, Dtr());
    SetSerialState(s);
}

// --- the modem ---

void CdcAcmModel::InjectRing() {
    if (online_) return;
    ringing_ = true;
    if (mode_ == Mode::Command) SendResult(Result::Ring);
    if (acm_.ringRaisesSerialState) PulseSerialState(USB_CDC_SERIAL_STATE_RING);
}

bool CdcAcmModel::SendFromRemote(const std::string &bytes) {
    if (mode_ != Mode::Data) return false;
    Emit(bytes, false);
    return true;
}

void CdcAcmModel::SetExtendedResponse(const std::string &command, std::vector<std::string> lines) {
    extended_[Upper(command)] = std::move(lines);
}

void CdcAcmModel::OnOut(uint8_t endpoint, const Bytes &data) {
    if (endpoint != acm_.bulkOut) return;
    // Not a conditional expression: that would copy every plain transfer.
    if (paddingOn_)
        HostBytes(Unpad(data));
    else
        HostBytes(data);
}

void CdcAcmModel::HostBytes(const Bytes &data) {
    std::string echo;
    for (size_t i = 0; i < data.size(); ++i) {
        if (mode_ == Mode::Data) {
            // The bytes after a dial command on the same transfer are data.
            if (!echo.empty()) Emit(echo, false);
            echo.clear();
            DataBytes(data, i);
            return;
        }
        CommandByte(data[i], echo);
    }
    if (!echo.empty()) Emit(echo, false);
}

void CdcAcmModel::CommandByte(uint8_t byte, std::string &echo) {
    if (echo_) echo.push_back(char(byte));
    switch (byte) {
        case '\r': {
            // The echo of the command goes out before its answer (or with it).
            if (acm_.echoWithAnswer)
                heldEcho_ += echo;
            else if (!echo.empty())
                Emit(echo, false);
            echo.clear();
            std::string line = line_;
            bool overflow = lineOverflow_;
            line_.clear();
            lineOverflow_ = false;
            if (!line.empty()) commands_.push_back(line);
            if (overflow) {
                Emit(std::exchange(heldEcho_, {}), false);
                SendResult(Result::Error);
                break;
            }
            ExecuteLine(line);
            break;
        }
        case '\n':
            break;
        case '\b':
            if (!line_.empty()) line_.pop_back();
            break;
        default:
            if (line_.size() < 255)
                line_.push_back(char(byte));
            else
                lineOverflow_ = true;
    }
}

void CdcAcmModel::ExecuteLine(const std::string &raw) {
    // Everything one line answers goes out as one message.
    collecting_ = true;
    ExecuteCommands(raw);
    collecting_ = false;
    std::string answer = std::exchange(heldEcho_, {});
    answer += collected_;
    collected_.clear();
    Emit(answer, true);
}

void CdcAcmModel::ExecuteCommands(const std::string &raw) {
    // A command line starts at "AT"; anything before it is noise.
    std::string s = Upper(raw);
    size_t at = s.find("AT");
    if (at == std::string::npos) return;
    const std::string original = raw.substr(at + 2);
    s = s.substr(at + 2);

    size_t i = 0;
    auto number = [&](int fallback) {
        if (i >= s.size() || !std::isdigit(uint8_t(s[i]))) return fallback;
        int n = 0;
        while (i < s.size() && std::isdigit(uint8_t(s[i])) && n < 100000) n = n * 10 + (s[i++] - '0');
        return n;
    };
    auto fail = [&] { SendResult(Result::Error); };

    while (i < s.size()) {
        char c = s[i++];
        switch (c) {
            case ' ':
                break;
            case '+': {
                size_t end = s.find(';', i);
                std::string command = "+" + s.substr(i, end == std::string::npos ? std::string::npos : end - i);
                i = end == std::string::npos ? s.size() : end + 1;
                std::string name = command.substr(0, command.find_first_of("=?"));
                auto it = extended_.find(name);
                if (it != extended_.end())
                    for (const std::string &l : it->second) SendInfo(l);
                break;
            }
            case 'D':
                Dial(Trim(original.substr(i)));
                return;
            case 'A':
                if (!ringing_) {
                    SendResult(Result::NoCarrier);
                    return;
                }
                ringing_ = false;
                EnterDataMode();
                SendResult(Result::Connect);
                return;
            case 'O':
                number(0);
                if (!online_) {
                    SendResult(Result::NoCarrier);
                    return;
                }
                EnterDataMode();
                SendResult(Result::Connect);
                return;
            case 'E':
            case 'Q':
            case 'V': {
                int n = number(0);
                if (n > 1) return fail();
                (c == 'E' ? echo_ : c == 'Q' ? quiet_ : verbose_) = n == 1;
                break;
            }
            case 'Z':
                number(0);
                ResetModem();
                if (online_) HangUp();
                break;
            case 'I':
                number(0);
                SendInfo(acm_.identification.empty() ? acm_.product : acm_.identification);
                break;
            case 'H':
                number(0);
                if (online_) HangUp();
                ringing_ = false;
                break;
            case 'X':
            case 'L':
            case 'M':
                number(0);
                break;
            case 'S': {
                int reg = number(-1);
                if (reg < 0 || i >= s.size()) return fail();
                if (s[i] == '=') {
                    ++i;
                    int v = number(-1);
                    if (v < 0 || v > 255) return fail();
                    sRegisters_[reg] = v;
                } else if (s[i] == '?') {
                    ++i;
                    char text[8];
                    std::snprintf(text, sizeof text, "%03d", sRegisters_.count(reg) ? sRegisters_[reg] : 0);
                    SendInfo(text);
                } else {
                    return fail();
                }
                break;
            }
            case '&': {
                if (i >= s.size()) return fail();
                char c2 = s[i++];
                number(0);
                if (c2 == 'F')
                    ResetModem();
                else if (c2 != 'C' && c2 != 'D' && c2 != 'K' && c2 != 'W')
                    return fail();
                break;
            }
            default:
                return fail();
        }
    }
    SendResult(Result::Ok);
}

void CdcAcmModel::Dial(const std::string &number) {
    if (number.empty()) return SendResult(Result::Error);
    switch (acm_.dialResult) {
        case CdcAcmSettings::DialResult::Connect:
            ringing_ = false;
            EnterDataMode();
            return SendResult(Result::Connect);
        case CdcAcmSettings::DialResult::NoCarrier: return SendResult(Result::NoCarrier);
        case CdcAcmSettings::DialResult::Busy: return SendResult(Result::Busy);
        case CdcAcmSettings::DialResult::NoAnswer: return SendResult(Result::NoAnswer);
        case CdcAcmSettings::DialResult::NoDialtone: return SendResult(Result::NoDialtone);
    }
}

void CdcAcmModel::EnterDataMode() {
    Machine *m = CurrentMachineOrNull();
    online_ = true;
    mode_ = Mode::Data;
    plusCount_ = 0;
    lastDataTime_ = m ? m->Now() : 0;
    UpdateFollowedBits();
}

void CdcAcmModel::HangUp() {
    online_ = false;
    mode_ = Mode::Command;
    plusCount_ = 0;
    UpdateFollowedBits();
}

void CdcAcmModel::Escape() {
    mode_ = Mode::Command;
    plusCount_ = 0;
    SendResult(Result::Ok);
}

void CdcAcmModel::DataBytes(const Bytes &data, size_t from) {
    Machine *m = CurrentMachineOrNull();
    const bool guard = acm_.escapeGuard && m;
    const uint64_t now = m ? m->Now() : 0;
    const uint64_t guardTime = acm_.escapeGuardMs * kMillisecond;
    const uint64_t serial = ++dataSerial_;
    const char *first = reinterpret_cast<const char *>(data.data()) + from;
    const size_t count = data.size() - from;
    if (count != 0 && std::memchr(first, '+', count) == nullptr) {
        // No escape can start here: every byte is plain data, taken in one go
        // (the byte-by-byte walk would be most of a benchmark's time).
        if (acm_.keepDataReceived) dataReceived_.append(first, count);
        plusCount_ = 0;
        lastDataTime_ = now;
        if (acm_.dataMode == CdcAcmSettings::DataMode::Echo) Emit(std::string(first, count), false);
        return;
    }
    std::string echo;
    for (size_t i = from; i < data.size(); ++i) {
        char b = char(data[i]);
        if (acm_.keepDataReceived) dataReceived_.push_back(b);
        if (acm_.dataMode == CdcAcmSettings::DataMode::Echo) echo.push_back(b);
        // "+++" counts only after a guard time of silence; any other byte,
        // or a fourth '+', makes it data.
        if (b == '+' && plusCount_ < 3 && (plusCount_ > 0 || !guard || now - lastDataTime_ >= guardTime)) {
            ++plusCount_;
        } else {
            plusCount_ = 0;
            lastDataTime_ = now;
        }
    }
    if (!echo.empty()) Emit(echo, false);
    if (plusCount_ != 3) return;
    if (!guard) return Escape();
    // ... and a guard time of silence after it.
    After(acm_.escapeGuardMs, [this, serial] {
        if (mode_ == Mode::Data && plusCount_ == 3 && dataSerial_ == serial) Escape();
    });
}

void CdcAcmModel::ResetModem() {
    echo_ = true;
    quiet_ = false;
    verbose_ = true;
    sRegisters_.clear();
}

void CdcAcmModel::OnReset() {
    ResetModem();
    online_ = false;
    mode_ = Mode::Command;
    ringing_ = false;
    plusCount_ = 0;
    line_.clear();
    lineOverflow_ = false;
    controlLines_ = 0;
    breakOn_ = false;
    ++breakSerial_;
    lineCoding_ = acm_.initialLineCoding;
    commFeatures_.clear();
    steady_ = 0;
    outbox_.clear();
    paddingOn_ = false;
    rxTrailerOn_ = false;
}

// --- output ---

void CdcAcmModel::SendResult(Result result) {
    if (quiet_) return;
    static const struct {
        Result result;
        int code;
        const char *text;
    } kResults[] = {
        {Result::Ok, 0, "OK"},           {Result::Connect, 1, nullptr},      {Result::Ring, 2, "RING"},
        {Result::NoCarrier, 3, "NO CARRIER"}, {Result::Error, 4, "ERROR"}, {Result::NoDialtone, 6, "NO DIALTONE"},
        {Result::Busy, 7, "BUSY"},       {Result::NoAnswer, 8, "NO ANSWER"},
    };
    for (const auto &r : kResults) {
        if (r.result != result) continue;
        if (verbose_)
            Say("\r\n" + std::string(r.text ? r.text : acm_.connectText) + "\r\n");
        else
            Say(std::to_string(r.code) + "\r");
    }
}

void CdcAcmModel::SendInfo(const std::string &text) { Say(verbose_ ? "\r\n" + text + "\r\n" : text + "\r\n"); }

void CdcAcmModel::Say(const std::string &text) {
    if (collecting_)
        collected_ += text;
    else
        Emit(text, true);
}

template <class Fn>
void CdcAcmModel::After(uint64_t ms, Fn fn) {
    Machine *m = CurrentMachineOrNull();
    if (!m) return fn();
    std::weak_ptr<int> alive = alive_;
    m->At(ms * kMillisecond, [alive, fn] {
        if (!alive.expired()) fn();
    });
}

void CdcAcmModel::Emit(const std::string &bytes, bool delayed) {
    if (bytes.empty()) return;
    Machine *m = CurrentMachineOrNull();
    const uint64_t delay = delayed ? acm_.responseDelayMs : 0;
    if (!m || (delay == 0 && outbox_.empty())) {
        OfferBulkIn(bytes);
        return;
    }
    // Never ahead of what is already waiting.
    uint64_t due = m->Now() + delay * kMillisecond;
    if (!outbox_.empty()) due = std::max(due, outbox_.back().due);
    outbox_.push_back({due, bytes});
    m->At(due - m->Now(), [alive = std::weak_ptr<int>(alive_), this] {
        if (!alive.expired()) FlushDue();
    });
}

void CdcAcmModel::FlushDue() {
    Machine *m = CurrentMachineOrNull();
    const uint64_t now = m ? m->Now() : UINT64_MAX;
    while (!outbox_.empty() && outbox_.front().due <= now) {
        std::string bytes = std::move(outbox_.front().bytes);
        outbox_.erase(outbox_.begin());
        OfferBulkIn(bytes);
    }
}

// --- byte padding ---

Reply CdcAcmModel::PaddingRequest(const SetupPacket &s) {
    if (!s.DeviceToHost()) return Reply::Stall();
    switch (s.bRequest) {
        case 0xFE: {  // probe: the answer switches padding on
            const Bytes &answer = acm_.paddingProbeAnswer;
            if (answer.empty()) return Reply::Stall();
            paddingOn_ = answer == Bytes{'B', 'T', 'S', 'T'};
            return Reply::WithData(answer);
        }
        case 0xFF:  // padding off
            paddingOn_ = false;
            return Reply::WithData({0, 0, 0, 0});
        case 0x81:  // receive trailer, for the communication interface
            if (!acm_.rxTrailerAnswer || s.wValue != 1 || s.wIndex != acm_.commInterface) return Reply::Stall();
            rxTrailerOn_ = *acm_.rxTrailerAnswer == 1;
            return Reply::WithData({*acm_.rxTrailerAnswer});
        default:
            return Reply::Stall();
    }
}

// Each transfer starts a new group, as the host builds them.
Bytes CdcAcmModel::Unpad(const Bytes &data) const {
    Bytes plain;
    for (size_t i = 0; i < data.size(); ++i)
        if (i % 4 >= 2) plain.push_back(data[i]);
    return plain;
}

void CdcAcmModel::OfferBulkIn(const std::string &bytes) {
    Bytes b(bytes.begin(), bytes.end());
    const uint16_t packet = MaxPacket(acm_.bulkIn);
    if (rxTrailerOn_ && packet != 0 && (b.size() % packet == 1 || b.size() % packet == 2))
        b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    Offer(acm_.bulkIn, b, acm_.zeroLengthTermination);
}

}  // namespace sim::usb
