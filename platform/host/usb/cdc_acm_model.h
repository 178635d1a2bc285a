// A plain CDC ACM modem: a communication interface (interrupt IN for
// notifications) and a data interface (bulk IN and OUT). It answers the ACM
// class requests, raises SERIAL_STATE notifications, and runs a small Hayes
// command interpreter on the bulk pipes, with a data mode entered by dialling
// and left by the "+++" escape or by dropping DTR.
//
// Time: when a simulated machine is current, the escape guard and answer
// delays run on its virtual clock; without one there is no guard and answers
// are offered at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "km/usb_cdc.h"
#include "usb/device_model.h"
#include "usb/mcpc_responder.h"

namespace sim::usb {

struct CdcAcmSettings {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "Simulated Devices";
    std::string product = "CDC ACM Modem";
    std::string serialNumber = "0001";  // empty: no serial number string
    uint16_t languageId = 0x0409;

    uint8_t commInterface = 0;
    uint8_t dataInterface = 1;
    uint8_t interruptIn = 0x81;
    uint8_t bulkIn = 0x82;
    uint8_t bulkOut = 0x02;
    uint16_t bulkMaxPacket = 64;
    uint16_t interruptMaxPacket = 16;
    uint8_t interruptInterval = 16;
    uint8_t acmCapabilities = USB_CDC_ACM_CAP_COMM_FEATURE | USB_CDC_ACM_CAP_LINE | USB_CDC_ACM_CAP_SEND_BREAK;
    uint8_t callManagementCapabilities = 0;
    // Requests whose ACM capability bit is clear are stalled, as a device
    // without the feature does.
    bool stallUnadvertisedRequests = true;

    USB_CDC_LINE_CODING initialLineCoding = {115200, USB_CDC_STOP_BITS_1, USB_CDC_PARITY_NONE, 8};

    // SERIAL_STATE steady bits that follow the host's DTR, and DCD that
    // follows the call instead.
    bool dsrFollowsDtr = true;
    bool dcdFollowsDtr = true;
    bool dcdFollowsCarrier = false;
    // Dropping DTR during a call hangs up (the usual &D2 behaviour).
    bool hangUpOnDtrDrop = true;
    // An injected RING also pulses the ring bit of SERIAL_STATE.
    bool ringRaisesSerialState = true;

    // What the modem does with bytes in data mode: send them back (a
    // loopback at the far end) or drop them.
    enum class DataMode { Echo, Sink } dataMode = DataMode::Echo;
    // DataReceived keeps every data-mode byte; a benchmark moving gigabytes
    // turns it off.
    bool keepDataReceived = true;
    // "+++" leaves data mode only with this much silence before and after it
    // (needs a current machine; otherwise, or when off, "+++" alone escapes).
    bool escapeGuard = true;
    uint64_t escapeGuardMs = 1000;

    enum class DialResult { Connect, NoCarrier, Busy, NoAnswer, NoDialtone } dialResult = DialResult::Connect;
    std::string connectText = "CONNECT 115200";
    // The line ATI answers; empty: the product string.
    std::string identification;
    // Delay before command results are offered (virtual time).
    uint64_t responseDelayMs = 0;
    // A zero-length packet after a bulk answer that fills its last packet.
    bool zeroLengthTermination = true;

    // With `enabled`, the communication interface is an MCPC one (subclass
    // 0x88 with a link list) that also answers the MCPC link requests.
    McpcSettings mcpc;
    // --- the handset's byte-padding data format ---
    // With a GUID, the communication interface carries an MDLM functional
    // descriptor with it and an MDLM detail descriptor (bGuidDescriptorType
    // 0, then `mdlmDetail`: byte 4 bit 0 padding capable, byte 5 bit 0
    // padding, bit 4 receive trailer).
    std::optional<std::array<uint8_t, 16>> mdlmGuid;
    Bytes mdlmDetail = {0x01, 0x11};
    // The answer to vendor device request 0xFE; "BTST" switches padding on.
    // Empty: the request is stalled.
    Bytes paddingProbeAnswer = {'B', 'T', 'S', 'T'};
    // The answer to vendor device request 0x81; 1 switches the receive
    // trailer on. None: the request is stalled.
    std::optional<uint8_t> rxTrailerAnswer = 1;
    // --- AT command channel scenarios ---
    // The echo of a command line goes out in one bulk message with its
    // answer ("AT\r\r\nOK\r\n"), as many modems send it, instead of on
    // its own ahead of it.
    bool echoWithAnswer = false;
};

class CdcAcmModel : public DeviceModel {
public:
    explicit CdcAcmModel(CdcAcmSettings settings = {});
    ~CdcAcmModel() override;

    const CdcAcmSettings &Acm() const { return acm_; }

    // --- line state as the host set it ---
    const USB_CDC_LINE_CODING &LineCoding() const { return lineCoding_; }
    bool Dtr() const { return (controlLines_ & USB_CDC_CONTROL_LINE_DTR) != 0; }
    bool Rts() const { return (controlLines_ & USB_CDC_CONTROL_LINE_RTS) != 0; }
    bool BreakOn() const { return breakOn_; }
    // wValue of every SEND_BREAK, in order.
    const std::vector<uint16_t> &BreakRequests() const { return breakRequests_; }
    uint16_t CommFeature(uint16_t selector) const;

    // --- notifications on the interrupt endpoint ---
    // Sends exactly `bitmap` (USB_CDC_SERIAL_STATE_*).
    void NotifySerialState(uint16_t bitmap);
    // Sets the steady bits (DCD, DSR); notifies when they change.
    void SetSerialState(uint16_t steadyBits);
    // Reports events (ring, break, framing, parity, overrun) once, with the
    // steady bits.
    void PulseSerialState(uint16_t eventBits);
    uint16_t SerialState() const { return steady_; }
    // Any notification (`bmRequestType` 0xA1 class, 0xC1 vendor) with
    // `data`, cut into packets of the sizes given (the rest, if any, as
    // further packets of the endpoint's size), then a zero-length packet
    // when asked; the header's wLength may be set apart from the data.
    void SendNotification(uint8_t bmRequestType, uint8_t notification, uint16_t value, const Bytes &data,
                          const std::vector<size_t> &packetSizes = {}, bool zeroLengthPacket = false,
                          std::optional<uint16_t> wLength = std::nullopt);
    void NotifyNetworkConnection(bool connected);
    void NotifyResponseAvailable();

    // --- the modem ---
    // An incoming call: "RING" in command mode, answered by ATA.
    void InjectRing();
    // Bytes from the far end of a call, offered to the host in data mode.
    // Returns false (nothing sent) when not in data mode.
    bool SendFromRemote(const std::string &bytes);
    // Extra lines an extended command (e.g. "+CGMI") answers before OK.
    void SetExtendedResponse(const std::string &command, std::vector<std::string> lines);

    bool InDataMode() const { return mode_ == Mode::Data; }
    bool Online() const { return online_; }
    bool EchoOn() const { return echo_; }
    // Command lines received (without the CR), and bytes received in data mode.
    const std::vector<std::string> &Commands() const { return commands_; }
    const std::string &DataReceived() const { return dataReceived_; }

    // --- MCPC (null unless enabled) ---
    McpcResponder *Mcpc() { return mcpc_.get(); }
    // --- byte padding ---
    // While on, bulk OUT carries groups of two pad bytes and two data bytes
    // (the last group may hold one), and every bulk-IN message that would
    // end in a packet of one or two bytes gets the trailer DE AD BE EF.
    bool PaddingOn() const { return paddingOn_; }
    bool RxTrailerOn() const { return rxTrailerOn_; }

protected:
    Reply ClassOrVendorRequest(const SetupPacket &setup, const Bytes &outData) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;
    void OnReset() override;

private:
    enum class Mode { Command, Data };
    enum class Result { Ok, Connect, Ring, NoCarrier, Error, NoDialtone, Busy, NoAnswer };

    void BuildDescriptors();
    // The byte-padding requests (vendor, to the device), its OUT decoding
    // and IN trailer.
    Reply PaddingRequest(const SetupPacket &setup);
    Bytes Unpad(const Bytes &data) const;
    void OfferBulkIn(const std::string &bytes);
    void HostBytes(const Bytes &data);
    void ResetModem();
    void SetControlLines(uint16_t lines);
    void UpdateFollowedBits();
    void OfferNotification(uint8_t notification, uint16_t value, const Bytes &data);

    void CommandByte(uint8_t byte, std::string &echo);
    void DataBytes(const Bytes &data, size_t from);
    void ExecuteLine(const std::string &line);
    void ExecuteCommands(const std::string &line);
    void Dial(const std::string &number);
    void EnterDataMode();
    void HangUp();
    void Escape();

    void SendResult(Result result);
    void SendInfo(const std::string &text);
    // A result or information text: collected while a command line runs.
    void Say(const std::string &text);
    // Everything for the bulk IN endpoint goes through here, in order;
    // `delayed` answers wait responseDelayMs.
    void Emit(const std::string &bytes, bool delayed);
    void FlushDue();
    template <class Fn>
    void After(uint64_t ms, Fn fn);

    CdcAcmSettings acm_;
    USB_CDC_LINE_CODING lineCoding_;
    uint16_t controlLines_ = 0;
    bool breakOn_ = false;
    uint64_t breakSerial_ = 0;
    std::vector<uint16_t> breakRequests_;
    std::map<uint16_t, uint16_t> commFeatures_;
    uint16_t steady_ = 0;

    Mode mode_ = Mode::Command;
    bool online_ = false;
    bool ringing_ = false;
    bool echo_ = true;
    bool quiet_ = false;
    bool verbose_ = true;
    std::map<int, int> sRegisters_;
    std::string line_;
    bool lineOverflow_ = false;
    std::vector<std::string> commands_;
    std::string dataReceived_;
    std::map<std::string, std::vector<std::string>> extended_;

    // Escape detection in data mode.
    int plusCount_ = 0;
    uint64_t lastDataTime_ = 0;
    uint64_t dataSerial_ = 0;

    struct Pending {
        uint64_t due;
        std::string bytes;
    };
    std::vector<Pending> outbox_;
    bool collecting_ = false;
    std::string collected_;
    std::unique_ptr<McpcResponder> mcpc_;
    bool paddingOn_ = false;
    bool rxTrailerOn_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    // --- AT command channel scenarios ---
    // The echo held back for the answer of its line (echoWithAnswer).
    std::string heldEcho_;
};

}  // namespace sim::usb
