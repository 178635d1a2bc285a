// libFuzzer target: the KLSI bridge's receive parsing and its control
// replies, on the bridge model bound through tx47mdm's match table. The
// input chooses the bulk-IN packet size, the chip version and the length of
// the register reply the patch gets at start, then a sequence of raw IN
// packets (count prefixes that lie, 0- and 1-byte packets), modem-status
// requests answered with replies of random length, reads and time passing.
// Over the whole input the application can never read more bytes than the
// packets carried. Any fixture or verifier failure aborts.
//
// Input: [packet size: 8 << (b & 3)][protocol][register reply length % 6],
// then operations [op][arguments]: op % 4 = 0 a raw packet [length][bytes],
// 1 GET_MODEMSTATUS with a reply of [length % 4] bytes [line byte],
// 2 a read of what arrived, 3 time passes [ms].
#include <cstdint>
#include <string>

#include "tests/fuzz/support/fixture_runner.h"
#include "tests/fuzz/support/input_reader.h"
#include "tests/serial/klsi/klsi_fixture.h"

namespace {

constexpr size_t kMaxOperations = 40;

using Reader = fuzzsupport::InputReader;

class Runner : public fuzzsupport::Once<serialtest::KlsiTest> {
public:
    void Run(const uint8_t *data, size_t size) {
        Reader in(data, size);
        chipSettings.bulkMaxPacket = uint16_t(8u << (in.Byte() & 3));
        chipSettings.protocol = in.Byte();
        const size_t registerReply = in.Byte() % 6;
        prepareChip = [registerReply](sim::usb::KlsiModel &m) {
            if (registerReply >= 4) return;  // the whole register
            m.InjectControl(sim::usb::ControlMatch(0xC1, sim::usb::KlsiModel::kRegister),
                            sim::usb::Reply::WithData(sim::usb::Bytes(registerReply, 0xFF)), 1);
        };
        Start();
        ASSERT_TRUE(Bound());
        ReadsReturnAtOnce();
        const uint8_t pipe = chipSettings.bulkIn;
        const size_t maxPacket = chipSettings.bulkMaxPacket;
        uint64_t offered = 0, read = 0;
        for (size_t n = 0; n < kMaxOperations && in.More(); ++n) {
            switch (in.Byte() % 4) {
                case 0: {
                    sim::usb::Bytes packet(in.Byte() % (maxPacket + 1));
                    for (uint8_t &b : packet) b = in.Byte();
                    offered += packet.size();
                    chip->OfferPacket(pipe, std::move(packet));
                    break;
                }
                case 1: {
                    sim::usb::Bytes reply(in.Byte() % 4, in.Byte());
                    chip->InjectControl(sim::usb::ControlMatch(0xC1, sim::usb::KlsiModel::kGetLines),
                                        sim::usb::Reply::WithData(reply), 1);
                    ULONG status = 0;
                    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
                    if (r.information > sizeof status) ADD_FAILURE() << "modem status of " << r.information;
                    break;
                }
                case 2: read += ReadAvailable().size(); break;
                default: machine().RunFor(in.Byte() % 16); break;
            }
        }
        machine().RunFor(50);
        read += ReadAvailable().size();
        if (read > offered) ADD_FAILURE() << "read " << read << " bytes of " << offered << " offered";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::RunOnce<Runner>(data, size);
    return 0;
}
