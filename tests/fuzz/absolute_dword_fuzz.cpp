// libFuzzer target: the bus driver's read of a system setting as a 32-bit
// number, over a registry value of any type, length and bytes (or none).
// The value's bytes reach the reader in a buffer of exactly their length,
// so a read past them is a sanitizer finding. A REG_DWORD of at least four
// bytes and a REG_BINARY of at least one are read little-endian from their
// first bytes; every other type, short data and a missing value fail and
// leave the caller's number alone; REG_SZ text either converts or fails.
//
// Input: byte 0: bit 7 no value at all, low 4 bits the type (0 to 11, the
// registry's types; 12 to 15 types no reader knows); bytes 1-3 the data
// length (little-endian, at most 0x11000); then the data bytes, repeated to
// fill it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bus/fixes/system_fixes.h"
#include "sim/machine.h"
#include "sim/registry.h"
#include "tests/fuzz/support/input_reader.h"
#include "tests/fuzz/support/machine_end.h"

namespace {

constexpr size_t kMaxDataLength = 0x11000;  // past what a counted string can hold
constexpr ULONG kUntouched = 0xA5A5A5A5u;
const char kKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";

void Fail(const char *what) {
    std::fprintf(stderr, "VORNBUS_QueryAbsoluteDword: %s\n", what);
    std::abort();
}

uint32_t LittleEndian(const std::vector<uint8_t> &bytes, size_t count) {
    uint32_t v = 0;
    for (size_t k = 0; k < count; ++k) v |= uint32_t(bytes[k]) << (8 * k);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::InputReader in(data, size);
    const uint8_t form = in.Byte();
    const bool missing = (form & 0x80) != 0;
    const uint32_t type = form & 0x0F;
    size_t length = size_t(in.Byte()) | size_t(in.Byte()) << 8 | size_t(in.Byte()) << 16;
    if (length > kMaxDataLength) length = kMaxDataLength;
    std::vector<uint8_t> bytes(length);
    in.Fill(bytes.data(), length, length);

    sim::Machine machine;
    sim::Registry &registry = machine.Get<sim::Registry>();
    registry.CreateKey(kKey);
    if (!missing) registry.SetValue(kKey, "TcpWindowSize", type, bytes);
    ULONG value = kUntouched;
    const NTSTATUS status =
        VORNBUS_QueryAbsoluteDword(nullptr, VORNBUS_TCPIP_PARAMETERS_KEY, KM_WTEXT("TcpWindowSize"), &value);
    if (!NT_SUCCESS(status) && value != kUntouched) Fail("a failed read changed the caller's number");
    if (missing || (type != REG_DWORD && type != REG_BINARY && type != REG_SZ)) {
        if (NT_SUCCESS(status)) Fail("a missing value or a type it cannot read succeeded");
    } else if (type == REG_DWORD) {
        if (NT_SUCCESS(status) != (length >= 4)) Fail("REG_DWORD read against its length");
        if (NT_SUCCESS(status) && value != LittleEndian(bytes, 4)) Fail("REG_DWORD read wrong");
    } else if (type == REG_BINARY) {
        if (NT_SUCCESS(status) != (length >= 1)) Fail("REG_BINARY read against its length");
        if (NT_SUCCESS(status) && value != LittleEndian(bytes, length < 4 ? length : 4)) Fail("REG_BINARY read wrong");
    } else if (length < 2 && NT_SUCCESS(status)) {
        Fail("REG_SZ without a whole character succeeded");
    }
    fuzzsupport::FinishAndAbortOnFindings(machine);
    return 0;
}
