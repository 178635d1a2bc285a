// libFuzzer target: a port on the CP210x-style bridge protocol, opened on
// the bridge model, fed random data on the bulk-IN pipe (packets of any size
// up to the endpoint's, zero-length packets, line changes the bridge embeds
// as escapes when the event escape is on) and random reply lengths on its
// status and properties requests (at open and later), with reads and time
// passing in between. No reply length may make the port read or write past
// a buffer: every answer the application gets is checked against its
// buffer. Any fixture, sanitizer or verifier failure aborts.
//
// Input: byte 0: bit 0 AltModemStatus, bit 1 SendRequestForCommStatus,
// bit 2 the event escape (0xFE) set, bits 3-7 the GET_PROPS reply length
// at open (x 20 bytes). Then operations [op][arguments]: op % 7 = 0 a raw
// packet [length][bytes], 1 a zero-length packet, 2 the input lines
// [lines], 3 GET_MODEMSTATUS with a reply of [length % 4] bytes [byte],
// 4 GET_COMMSTATUS with a reply of [length % 24] bytes, 5 GET_PROPERTIES
// with an output of [64 + 8 x n] bytes and a reply of [length x 4] bytes,
// 6 a read of [length] bytes, then [ms] of time.
#include <cstdint>
#include <vector>

#include "tests/fuzz/support/fixture_runner.h"
#include "tests/fuzz/support/input_reader.h"
#include "tests/serial/vendor/vendor_fixture.h"

namespace {

using sim::usb::Bytes;
using sim::usb::ControlMatch;
using sim::usb::Cp210xModel;
using sim::usb::Reply;

constexpr size_t kMaxOperations = 40;

using Reader = fuzzsupport::InputReader;

class Runner : public fuzzsupport::Once<serialtest::VendorTest> {
public:
    void Run(const uint8_t *data, size_t size) {
        Reader in(data, size);
        const uint8_t flags = in.Byte();
        bridgeSettings.propertiesReplyLength = size_t(flags >> 3) * 20;
        Start({serialtest::Dword("AltModemStatus", flags & 1), serialtest::Dword("SendRequestForCommStatus", (flags >> 1) & 1)});
        ASSERT_NE(handle, 0u);
        const SERIAL_TIMEOUTS immediate = {MAXULONG, 0, 0, 0, 0};
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, immediate).status, STATUS_SUCCESS);
        if (flags & 4) {
            const UCHAR escape = 0xFE;
            ASSERT_EQ(Set(IOCTL_SERIAL_LSRMST_INSERT, escape).status, STATUS_SUCCESS);
        }
        const uint8_t pipe = bridge->Bridge().bulkIn;
        const size_t maxPacket = bridge->Bridge().bulkMaxPacket;
        for (size_t n = 0; n < kMaxOperations && in.More(); ++n) {
            switch (in.Byte() % 7) {
                case 0: {
                    Bytes packet(in.Byte() % (maxPacket + 1));
                    for (uint8_t &b : packet) b = in.Byte();
                    bridge->OfferPacket(pipe, std::move(packet));
                    break;
                }
                case 1: bridge->OfferPacket(pipe, {}); break;
                case 2: bridge->SetInputLines(in.Byte()); break;
                case 3: {
                    Bytes reply(in.Byte() % 4, in.Byte());
                    // The poll may take it first; either way one request sees it.
                    bridge->InjectControl(ControlMatch(0xC1, Cp210xModel::kGetMdmSts), Reply::WithData(reply));
                    ULONG status = 0;
                    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
                    if (r.information > sizeof status) ADD_FAILURE() << "modem status " << r.information;
                    break;
                }
                case 4: {
                    Bytes reply(in.Byte() % 24);
                    for (uint8_t &b : reply) b = in.Byte();
                    bridge->InjectControl(ControlMatch(0xC1, Cp210xModel::kGetCommStatus), Reply::WithData(reply));
                    SERIAL_STATUS s{};
                    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s);
                    if (r.information > sizeof s) ADD_FAILURE() << "comm status " << r.information;
                    break;
                }
                case 5: {
                    const ULONG output = 64 + 8u * (in.Byte() % 80);
                    Bytes reply(size_t(in.Byte()) * 4);
                    for (size_t k = 0; k < reply.size(); ++k) reply[k] = uint8_t(k * 7);
                    bridge->InjectControl(ControlMatch(0xC1, Cp210xModel::kGetProps), Reply::WithData(reply));
                    std::vector<uint8_t> out(output);
                    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), output);
                    if (r.information > output || r.information > reply.size())
                        ADD_FAILURE() << "properties " << r.information << " of " << output;
                    break;
                }
                default: {
                    std::vector<uint8_t> buffer(in.Byte());
                    sim::IoResult r = app->Read(handle, buffer.data(), ULONG(buffer.size()));
                    if (r.information > buffer.size()) ADD_FAILURE() << "read " << r.information;
                    machine().RunFor(in.Byte() % 64);
                    break;
                }
            }
        }
        machine().RunFor(100);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::RunOnce<Runner>(data, size);
    return 0;
}
