// A USB-to-serial bridge that takes the published CP210x vendor request set
// on its one interface (bulk IN and OUT, raw data): interface enable, baud
// divisor, line control, modem handshake lines, break, XON/XOFF, special
// characters, flow control, modem status, properties, comm status, purge,
// reset, the immediate character and embedded line events. Failures are
// scriptable: refused rates, short replies, and through the base model any
// stall, error, busy (NAK) or request that is never answered.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "usb/device_model.h"

namespace sim::usb {

struct Cp210xSettings {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x9A01;
    uint16_t bcdDevice = 0x0200;
    uint8_t interfaceNumber = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x00;
    uint8_t bulkIn = 0x81;
    uint8_t bulkOut = 0x01;
    uint16_t bulkMaxPacket = 64;

    // The GET_PROPS image (SERIAL_COMMPROP with the maximum as a rate); empty
    // builds the usual one.
    Bytes properties;
    // Bytes of a GET_PROPS / GET_COMM_STATUS reply at most (short replies).
    std::optional<size_t> propertiesReplyLength;
    std::optional<size_t> commStatusReplyLength;
    // SET_BAUDDIV is stalled for the divisors of these rates.
    std::set<uint32_t> refusedRates;
    // Bytes written on bulk OUT come back on bulk IN.
    bool loopback = true;
};

class Cp210xModel : public DeviceModel {
public:
    // Vendor requests of the set.
    enum : uint8_t {
        kIfcEnable = 0x00, kSetBaudDiv = 0x01, kSetLineCtl = 0x03, kSetBreak = 0x05, kImmChar = 0x06,
        kSetMhs = 0x07, kGetMdmSts = 0x08, kSetXon = 0x09, kSetXoff = 0x0A, kGetProps = 0x0F,
        kGetCommStatus = 0x10, kReset = 0x11, kPurge = 0x12, kSetFlow = 0x13, kEmbedEvents = 0x15,
        kSetChars = 0x19,
    };

    explicit Cp210xModel(Cp210xSettings settings = {});

    const Cp210xSettings &Bridge() const { return bridge_; }
    // The usual GET_PROPS image.
    static Bytes DefaultProperties();

    // --- what the host set ---
    bool Enabled() const { return enabled_; }
    uint16_t Divisor() const { return divisor_; }
    uint16_t LineControl() const { return lineControl_; }
    bool BreakOn() const { return breakOn_; }
    bool Dtr() const { return (modemStatus_ & 0x01) != 0; }
    bool Rts() const { return (modemStatus_ & 0x02) != 0; }
    const Bytes &Flow() const { return flow_; }
    const Bytes &Chars() const { return chars_; }
    uint8_t EventEscape() const { return escape_; }
    bool XoffSent() const { return xoff_; }
    const std::vector<uint16_t> &Purges() const { return purges_; }
    const std::vector<uint8_t> &ImmediateChars() const { return immediate_; }
    int Resets() const { return resets_; }
    // The bridge's vendor requests in order (bRequest).
    std::vector<uint8_t> VendorRequests() const;

    // --- the device's side ---
    // The input lines: bits CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 of the
    // status byte (bits 0 and 1 are the host's DTR and RTS). With an escape
    // character set, a change is embedded in the data as ESC 0x03 status.
    void SetInputLines(uint8_t lines);
    // The status byte GET_MDMSTS answers as given, DTR and RTS bits included.
    void SetRawStatus(uint8_t status) { modemStatus_ = status; }
    uint8_t RawStatus() const { return modemStatus_; }
    // Data from the far end; with an escape character set, that character
    // is sent as ESC 0x00.
    void SendFromRemote(const Bytes &data);
    // The device-side comm status GET_COMM_STATUS answers.
    struct CommStatus {
        uint32_t errors = 0, holdReasons = 0, inQueue = 0, outQueue = 0;
        uint8_t eof = 0, waitForImmediate = 0;
    };
    void SetCommStatus(const CommStatus &status) { commStatus_ = status; }
    // Bytes the far end received.
    const Bytes &Received() const { return received_; }

protected:
    Reply ClassOrVendorRequest(const SetupPacket &setup, const Bytes &outData) override;
    void OnOut(uint8_t endpoint, const Bytes &data) override;
    void OnReset() override;

private:
    Reply Limited(Bytes data, const std::optional<size_t> &limit) const;

    Cp210xSettings bridge_;
    bool enabled_ = false;
    uint16_t divisor_ = 0x30;  // 9600 until set
    uint16_t lineControl_ = 0x0800;
    bool breakOn_ = false;
    bool xoff_ = false;
    uint8_t modemStatus_ = 0;
    uint8_t escape_ = 0;
    Bytes flow_;
    Bytes chars_;
    std::vector<uint16_t> purges_;
    std::vector<uint8_t> immediate_;
    int resets_ = 0;
    CommStatus commStatus_;
    Bytes received_;
};

}  // namespace sim::usb
