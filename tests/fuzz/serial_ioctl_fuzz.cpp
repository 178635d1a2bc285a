// libFuzzer target: an opened serial port (the serial layer bound to a
// protocol whose request table is the common one, with the layer's own
// data-IN reader) driven as a careless application would drive it: serial
// I/O controls of any function code with any input and output lengths,
// reads and writes of any length under any time-outs, purges, cancels, and
// data arriving from the device, all overlapped. Nothing runs between two
// operations unless the input lets time pass, so requests pile up and meet
// each other. At the end of each input the handle is closed: every request
// must have completed, and the verifier (leaks, IRQL, IRP rules, locks) must
// be clean once the device is unplugged and the machine torn down. The port
// is the serial tests' own fixture, run by hand; any failure aborts.
//
// Input: byte 0 the port's settings (bit 0 private requests; bit 1 purge
// heuristics; bit 2 any XON/XOFF limit; bits 3-4 write heuristics; bit 5
// 16-byte packets; bit 6 no halt on a transfer error; bit 7 no data
// masking), then up to kMaxOperations operations: [op][arguments]. The op's
// low nibble picks the operation, bits 4-5 what runs after it (nothing, the
// machine until idle, 1 ms, 20 ms): 0-3 a control [code][in length][out
// length][input], 4-5 a read [length], 6-7 a write [length], 8 SET_TIMEOUTS
// [3 bytes of value picks], 9 a purge [mask], 10 a cancel [which], 11-12
// device data [length][bytes], 13 time passes [ms / 4], 14-15 the device
// holds, releases, stalls, fails or never answers [which].
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serial/dispatch/serial_dispatch.h"
#include "tests/fuzz/support/input_reader.h"
#include "tests/serial/ioctl/ioctl_fixture.h"

namespace {

using sim::test::App;
using sim::usb::Reply;
using serialtest::kIn;
using serialtest::kOut;

// Bounds each input's cost: a few hundred inputs a second.
constexpr size_t kMaxOperations = 48;
constexpr ULONG kSerialFunctionCodes = 44;  // 0, the 36 the table serves, and some beyond

// Any test-part failure of the fixture (an EXPECT or ASSERT outside a
// running test) is a finding.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                     result.message());
        std::abort();
    }
};

using Reader = fuzzsupport::InputReader;

// Mostly around the records' sizes, sometimes well past the ring.
ULONG Length(uint8_t b) { return b < 0xE0 ? ULONG(b % 0x50) : ULONG(b - 0xE0) * 64; }
ULONG DataLength(uint8_t b) { return b < 0xE0 ? ULONG(b) : ULONG(b - 0xDF) * 64; }

ULONG ControlCode(uint8_t b) {
    if (b < 0xF0) return CTL_CODE(FILE_DEVICE_SERIAL_PORT, b % kSerialFunctionCodes, METHOD_BUFFERED, FILE_ANY_ACCESS);
    if (b < 0xF8)  // a table function code under an access the table does not serve
        return CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1 + (b & 7) * 5, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
    return b < 0xFC ? VORNMODEM_IOCTL_PORT_IDENTITY : VORNMODEM_IOCTL_WAIT_FOR_REMOVAL;
}

ULONG TimeoutValue(uint8_t bits) {
    static const ULONG kValues[] = {0, 1, 5, 20, 100, 1000, MAXULONG - 1, MAXULONG};
    return kValues[bits & 7];
}

class Port : public serialtest::IoctlTest {
public:
    void TestBody() override {}
    void Run(const uint8_t *data, size_t size);

private:
    // As on a real machine: a read's interval check, armed 100 ns ahead,
    // runs at the next clock tick, not ten thousand times a millisecond.
    sim::MachineSettings Settings() const override {
        sim::MachineSettings settings;
        settings.timersFollowTick = true;
        return settings;
    }

    struct Outstanding {
        App::Request request;
        ULONG length;  // what Information may reach
        std::string what;
    };
    void Operation(Reader &in);
    void Track(App::Request r, ULONG length, std::string what) { requests.push_back({r, length, std::move(what)}); }
    App::Request Ioctl(ULONG code, Reader &in, ULONG *outLength);
    void DeviceSide(uint8_t kind);
    void CheckAllCompleted();

    std::vector<Outstanding> requests;
};

App::Request Port::Ioctl(ULONG code, Reader &in, ULONG *outLengthTaken) {
    const ULONG inLength = Length(in.Byte());
    const ULONG outLength = Length(in.Byte());
    *outLengthTaken = outLength;
    std::vector<uint8_t> &input = buffers.emplace_back(inLength);
    if (inLength) in.Fill(input.data(), inLength, 64);
    std::vector<uint8_t> &output = buffers.emplace_back(outLength, uint8_t(0xCC));
    return app->DeviceIoControlAsync(handle, code, input.data(), inLength, output.data(), outLength);
}

void Port::DeviceSide(uint8_t kind) {
    switch (kind % 7) {
        case 0: model->Hold(kOut); break;
        case 1: model->Release(kOut); break;
        case 2: model->InjectEndpoint(kIn, Reply::Stall()); break;
        case 3: model->InjectEndpoint(kIn, Reply::Fail(USBD_STATUS_BABBLE_DETECTED)); break;
        case 4: model->InjectEndpoint(kOut, Reply::Stall()); break;
        case 5: model->InjectEndpoint(kOut, Reply::Fail(USBD_STATUS_DEV_NOT_RESPONDING)); break;
        default: model->InjectEndpoint(kOut, Reply::NoAnswer()); break;
    }
}

void Port::Operation(Reader &in) {
    const uint8_t op = in.Byte();
    switch (op & 0x0F) {
        case 0: case 1: case 2: case 3: {  // most inputs are about the controls
            const ULONG code = ControlCode(in.Byte());
            ULONG outLength = 0;
            const App::Request r = Ioctl(code, in, &outLength);
            char what[32];
            std::snprintf(what, sizeof what, "control 0x%X", unsigned(code));
            Track(r, outLength, what);
            break;
        }
        case 4: case 5: {
            const ULONG length = DataLength(in.Byte());
            Track(Read(length), length, "read " + std::to_string(length));
            break;
        }
        case 6: case 7: {
            const ULONG length = DataLength(in.Byte());
            Track(Write(length), length, "write " + std::to_string(length));
            break;
        }
        case 8: {
            const uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte();
            const SERIAL_TIMEOUTS t = {TimeoutValue(a), TimeoutValue(a >> 3), TimeoutValue(b),
                                       TimeoutValue(b >> 3), TimeoutValue(c)};
            std::vector<uint8_t> &record = buffers.emplace_back(sizeof t);
            std::memcpy(record.data(), &t, sizeof t);
            Track(app->DeviceIoControlAsync(handle, IOCTL_SERIAL_SET_TIMEOUTS, record.data(), sizeof t, nullptr, 0),
                  0, "set timeouts");
            break;
        }
        case 9: {
            const uint8_t b = in.Byte();
            ULONG mask = b & 0x0F;
            if (b & 0x10) mask |= 0x20;  // a bit no purge knows
            std::vector<uint8_t> &m = buffers.emplace_back(sizeof mask);
            std::memcpy(m.data(), &mask, sizeof mask);
            Track(app->DeviceIoControlAsync(handle, IOCTL_SERIAL_PURGE, m.data(), sizeof mask, nullptr, 0), 0,
                  "purge " + std::to_string(mask));
            break;
        }
        case 10: {
            const uint8_t b = in.Byte();
            if (!requests.empty()) app->Cancel(requests[requests.size() - 1 - b % requests.size()].request);
            break;
        }
        case 11: case 12: {
            const ULONG length = DataLength(in.Byte());
            std::vector<uint8_t> bytes(length);
            if (length) in.Fill(bytes.data(), length, 16);
            model->Offer(kIn, bytes);
            break;
        }
        case 13: machine().RunFor(in.Byte() * 4); break;
        default: DeviceSide(in.Byte()); break;
    }
    switch ((op >> 4) & 3) {
        case 1: machine().RunUntilIdle(); break;
        case 2: machine().RunFor(1); break;
        case 3: machine().RunFor(20); break;
        default: break;
    }
}

void Port::CheckAllCompleted() {
    bool pending = false;
    for (size_t i = 0; i < requests.size(); ++i) {
        const Outstanding &o = requests[i];
        const sim::IoResult r = app->Result(o.request);
        if (r.status == STATUS_PENDING) {
            std::fprintf(stderr, "request %zu (%s) never completed\n", i, o.what.c_str());
            pending = true;
        } else if (r.information > o.length) {
            std::fprintf(stderr, "request %zu (%s) returned %zu bytes\n", i, o.what.c_str(), size_t(r.information));
            pending = true;
        }
    }
    if (pending) std::abort();
}

void Port::Run(const uint8_t *data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.Byte();
    std::vector<serialtest::Value> values;
    if (flags & 0x01) values.push_back(serialtest::Dword("EnableCR1146", 1));
    if (flags & 0x02) values.push_back(serialtest::Dword("EnablePurgeHeuristics", VORNMODEM_PURGE_AFTER_REPORTED));
    if (flags & 0x04)
        values.push_back(serialtest::Dword("EnableXonXoffProcessingHeuristics", VORNMODEM_XONXOFF_ANY_LIMIT));
    if (flags & 0x18) values.push_back(serialtest::Dword("EnableWriteHeuristics", (flags >> 3) & 3));
    if (flags & 0x80) values.push_back(serialtest::Dword("SuppressDataMasking", 1));

    SetUp();
    if (flags & 0x40) usb->settings.haltPipeOnError = false;
    Start(std::move(values), (flags & 0x20) ? 16 : 64);
    for (size_t n = 0; n < kMaxOperations && in.More(); ++n) Operation(in);

    // Closing the handle must finish everything, even what the device
    // never answers.
    app->Close(handle);
    Settle();
    CheckAllCompleted();
    model->Release(kOut);
    TearDown();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        Port port;
        port.Run(data, size);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    return 0;
}
