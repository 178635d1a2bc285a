// libFuzzer target: the CDC notification reader on the CDC ACM modem model,
// bound by the CDC interface class, fed random packet sequences on the
// interrupt-IN pipe: raw packets of any size up to the endpoint's maximum
// packet size, zero-length packets, and notifications whose header is split
// over packets and whose wLength may disagree with the data that follows.
// A sink in the harness counts what is handed on: over the whole input the
// notifications dispatched (header and data) can never add up to more
// bytes than the model sent, and no data part is longer than the reader's
// buffer holds. Any fixture or verifier failure aborts.
//
// Input: byte 0 picks the pipe's maximum packet size (8, 16, 32, 64), then
// operations [op][arguments]: op % 4 = 0 a raw packet [length][bytes], 1 a
// zero-length packet, 2 a notification [type][notification][value lo][value
// hi][data length][wLength: bit 7 set, bits 0-6; else the data's][data]
// [a cut per packet until all is out: below 0x80 a full packet, else 1 +
// cut % size][bit 0: a zero-length packet after], 3 time passes [ms].
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/fuzz/support/fixture_runner.h"
#include "tests/fuzz/support/input_reader.h"
#include "tests/serial/cdc/cdc_fixture.h"

namespace {

constexpr size_t kMaxOperations = 40;
constexpr ULONG kAssemblyBytes = 128;  // the reader's assembly buffer

// Bytes the model sent on the interrupt pipe, and bytes the dispatched
// notifications account for.
uint64_t sentBytes = 0;
uint64_t handedOn = 0;

void Account(ULONG messageBytes) {
    handedOn += messageBytes;
    if (handedOn > sentBytes) {
        ADD_FAILURE() << "notifications handed on " << handedOn << " bytes of " << sentBytes << " sent";
    }
}
void Value(PDEVICE_OBJECT, USHORT, USHORT) { Account(VORNCDC_NOTIFICATION_HEADER_SIZE); }
void Index(PDEVICE_OBJECT, USHORT) { Account(VORNCDC_NOTIFICATION_HEADER_SIZE); }
// SERIAL_STATE is only handed on with its two data bytes.
void SerialState(PDEVICE_OBJECT, USHORT, USHORT) { Account(VORNCDC_NOTIFICATION_HEADER_SIZE + 2); }
void Data(PDEVICE_OBJECT, USHORT, USHORT length, PUCHAR data) {
    if (length > kAssemblyBytes - VORNCDC_NOTIFICATION_HEADER_SIZE) ADD_FAILURE() << "data length " << length;
    if (length > 0 && data == nullptr) ADD_FAILURE() << "no data for length " << length;
    volatile UCHAR sum = 0;
    for (USHORT k = 0; k < length; ++k) sum = UCHAR(sum + data[k]);  // the sanitizer sees every byte read
    Account(VORNCDC_NOTIFICATION_HEADER_SIZE + length);
}
void Other(PDEVICE_OBJECT, PUCHAR message, ULONG length, PUCHAR handled) {
    if (length > kAssemblyBytes) ADD_FAILURE() << "message length " << length;
    volatile UCHAR sum = 0;
    for (ULONG k = 0; k < length; ++k) sum = UCHAR(sum + message[k]);
    Account(length);
    *handled = 1;
}

const VORNCDC_NOTIFICATION_SINK kCountingSink = {
    VORNCDC_SINK_TAG, Value, Index, Value, Index, SerialState, Data, Data, Data,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Other};

using Reader = fuzzsupport::InputReader;

class Runner : public fuzzsupport::Once<cdctest::CdcTest> {
public:
    void Run(const uint8_t *data, size_t size) {
        sentBytes = 0;
        handedOn = 0;
        Reader in(data, size);
        sim::usb::CdcAcmSettings settings;
        settings.interruptMaxPacket = uint16_t(8u << (in.Byte() & 3));
        settings.interruptInterval = 1;
        // The lines stay still: only the input's packets reach the pipe.
        settings.dsrFollowsDtr = false;
        settings.dcdFollowsDtr = false;
        PlugAcm(settings);
        ASSERT_TRUE(Started());
        VORNCDC_FUNCTION *f = Function();
        ASSERT_NE(f, nullptr);
        KIRQL irql;
        KeAcquireSpinLock(&f->NotificationLock, &irql);
        f->NotificationSink = &kCountingSink;
        KeReleaseSpinLock(&f->NotificationLock, irql);
        ASSERT_EQ(VORNCDC_StartNotificationProcessing(f), STATUS_SUCCESS);
        const uint8_t pipe = settings.interruptIn;
        const size_t maxPacket = settings.interruptMaxPacket;
        for (size_t n = 0; n < kMaxOperations && in.More(); ++n) {
            switch (in.Byte() % 4) {
                case 0: {
                    sim::usb::Bytes packet(in.Byte() % (maxPacket + 1));
                    for (uint8_t &b : packet) b = in.Byte();
                    Send(pipe, std::move(packet));
                    break;
                }
                case 1: Send(pipe, {}); break;
                case 2: Notification(in, pipe, maxPacket); break;
                default: machine().RunFor(in.Byte() % 8); break;
            }
        }
        machine().RunFor(200);
        EXPECT_EQ(acm->PendingInPackets(pipe), 0u);
        EXPECT_EQ(VORNCDC_StopNotificationProcessingExGen(f), STATUS_SUCCESS);
    }

private:
    void Send(uint8_t pipe, sim::usb::Bytes packet) {
        sentBytes += packet.size();
        acm->OfferPacket(pipe, std::move(packet));
    }

    // A notification as a device sends it, cut where the input says.
    void Notification(Reader &in, uint8_t pipe, size_t maxPacket) {
        static const uint8_t kNotifications[] = {0x00, 0x01, 0x08, 0x09, 0x20, 0x28, 0x29, 0x2A};
        const uint8_t type = (in.Byte() & 1) ? 0xC1 : USB_CDC_NOTIFICATION_REQUEST_TYPE;
        const uint8_t pick = in.Byte();
        const uint8_t notification = pick < 0xF0 ? kNotifications[pick % sizeof kNotifications] : pick;
        const uint8_t valueLo = in.Byte(), valueHi = in.Byte();
        const size_t dataLength = in.Byte() % (kAssemblyBytes + 8);
        const uint8_t announced = in.Byte();
        const uint16_t wLength = (announced & 0x80) ? uint16_t(announced & 0x7F) : uint16_t(dataLength);
        sim::usb::Bytes message{type, notification, valueLo, valueHi, 0, 0, uint8_t(wLength), uint8_t(wLength >> 8)};
        for (size_t k = 0; k < dataLength; ++k) message.push_back(in.Byte());
        size_t at = 0;
        while (at < message.size()) {
            // Mostly full packets, as a device sends a transfer; a short one
            // ends it early.
            const uint8_t pick = in.Byte();
            const size_t cut = std::min(message.size() - at, pick < 0x80 ? maxPacket : 1 + pick % maxPacket);
            Send(pipe, sim::usb::Bytes(message.begin() + long(at), message.begin() + long(at + cut)));
            at += cut;
        }
        if (in.Byte() & 1) Send(pipe, {});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::RunOnce<Runner>(data, size);
    return 0;
}
