// libFuzzer target: the diagnostic driver's MDLM probe on a device whose
// configuration descriptor comes from the input, for either build. The
// device either starts the port or does not; when it starts, the identifier
// the probe accepted lies whole inside a MDLM descriptor inside the
// configuration's wTotalLength (checked here on the bytes the device
// served, independently of the driver's walker), and the verifier stays
// clean.
//
// Input: byte 0 flags (bit 0 tx47kmmo, else tx47diag; bit 1 the rest is the
// whole configuration descriptor as the device returns it; otherwise the
// rest follows an MDLM communication interface, with bit 2 a CDC header
// and bit 3 this build's MDLM descriptor ahead of it, with bit 4 the
// device declaring bytes 1-2 as wTotalLength and cutting the blob there,
// and bits 5-7 the interface's bNumEndpoints), bytes 1-2 that length, then
// at most 256 descriptor bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/diag/support/diag_fixture.h"
#include "tests/fuzz/support/fixture_runner.h"
#include "tests/fuzz/support/input_reader.h"

namespace {

constexpr size_t kMaxDescriptorBytes = 256;
constexpr uint8_t kMdlmDescriptorMin = 21;  // bLength, type, subtype, bcdVersion, 16-byte identifier

// Whether the configuration, cut at its wTotalLength, holds a class-specific
// MDLM descriptor of its own length carrying `identifier`.
bool HoldsWholeIdentifier(const sim::usb::Bytes &config, const diagtest::Mdlm &identifier) {
    if (config.size() < 4) return false;
    const size_t limit = std::min<size_t>(config.size(), size_t(config[2] | config[3] << 8));
    for (size_t d = 0; d + kMdlmDescriptorMin <= limit; ++d) {
        if (config[d] < kMdlmDescriptorMin || d + config[d] > limit) continue;
        if (config[d + 1] != USB_CDC_CS_INTERFACE || config[d + 2] != 0x12) continue;
        if (std::memcmp(&config[d + 5], identifier.data(), identifier.size()) == 0) return true;
    }
    return false;
}

class Runner : public fuzzsupport::Once<diagtest::DiagTest> {
public:
    explicit Runner(const diagtest::Build &b) { build = &b; }
    void Run(const uint8_t *data, size_t size) {
        fuzzsupport::InputReader in(data, size);
        const uint8_t flags = in.Byte();
        const uint16_t declared = uint16_t(in.Byte() | in.Byte() << 8);
        const size_t rawLength = std::min(size > 3 ? size - 3 : 0, kMaxDescriptorBytes);
        sim::usb::Bytes raw(rawLength);
        in.Fill(raw.data(), raw.size(), raw.size());
        sim::usb::Bytes config;
        if (flags & 2) {
            config = raw;
        } else {
            sim::usb::ConfigurationBuilder b;
            b.Interface(diagtest::kControl, 0, 0x02, 0x0A, 0).OverrideNumEndpoints(uint8_t(flags >> 5));
            if (flags & 4) b.CdcHeader();
            if (flags & 8) b.CdcMdlm(B().identifier);
            b.Raw(raw);
            if (flags & 16) b.OverrideTotalLength(declared).TruncateTo(declared);
            config = b.Build();
        }
        Plug(config);
        if (!Started()) return;
        if (!HoldsWholeIdentifier(config, B().identifier)) {
            std::fprintf(stderr, "the port started on a configuration without its whole identifier inside wTotalLength\n");
            std::abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const diagtest::Build &build = size != 0 && (data[0] & 1) ? diagtest::kKmmoBuild : diagtest::kDiagBuild;
    fuzzsupport::RunOnce<Runner>(data, size, build);
    return 0;
}
