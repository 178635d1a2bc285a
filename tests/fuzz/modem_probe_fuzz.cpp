// libFuzzer target: the CDC modem's start on the CDC ACM modem model whose
// communication interface carries functional descriptors from the input,
// after the handset's byte-padding MDLM descriptor or without it. The init
// hook's probe walks them; whatever they hold, the port either starts with a
// consistent padding state or fails to start, and the verifier stays clean.
//
// Input: byte 0 bit 0: the padding MDLM descriptor comes first; bit 1: the
// model answers the padding probe; the rest: raw descriptor bytes (at most
// 200), placed after the Union descriptor.
#include <algorithm>
#include <cstdint>

#include "tests/fuzz/support/fixture_runner.h"
#include "tests/serial/modem/modem_fixture.h"

namespace {

constexpr size_t kMaxDescriptorBytes = 200;

class Runner : public fuzzsupport::Once<modemtest::ModemTest> {
public:
    void Run(const uint8_t *data, size_t size) {
        if (size == 0) return;
        const uint8_t flags = data[0];
        const sim::usb::Bytes raw(data + 1, data + 1 + std::min(size - 1, kMaxDescriptorBytes));
        if (!(flags & 2)) modemSettings.paddingProbeAnswer = {'N', 'O', 'N', 'E'};
        modem = std::make_shared<sim::usb::CdcAcmModel>(modemSettings);
        modem->ReplaceConfiguration(0, Configuration([&](sim::usb::ConfigurationBuilder &b) {
            if (flags & 1) b.CdcMdlm(modemtest::PaddingGuid());
            b.Raw(raw);
        }));
        PlugModel(modem);
        if (!Started()) return;
        const VORNMODEM_SERIAL_STATE *s = Serial();
        EXPECT_EQ(s->PaddingOn != 0, s->PaddingBuffer != nullptr);
        EXPECT_LE(s->RxTrailerState, 1);
        if (s->PaddingOn != 0) {
            EXPECT_TRUE(modem->PaddingOn());
            EXPECT_EQ(s->PadByte, 0xFF);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::RunOnce<Runner>(data, size);
    return 0;
}
