// Data through a port on the modem model, with the byte-padding format and
// the receive trailer negotiated on, and with both off.
#include <string>

#include "tests/serial/modem/modem_fixture.h"

namespace modemtest {
namespace {

class PaddedDataTest : public ModemTest, public ::testing::WithParamInterface<bool> {
protected:
    void Write(const std::string &bytes) {
        const sim::IoResult r = app->Write(handle, bytes.data(), ULONG(bytes.size()));
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.information, bytes.size());
    }
    // Reads until `n` bytes came, or gives up after a virtual second.
    std::string Read(size_t n) {
        std::string got;
        std::vector<char> buffer(8192);
        for (int round = 0; round < 200 && got.size() < n; ++round) {
            machine().RunFor(5);
            const ULONG want = ULONG(std::min(buffer.size(), n - got.size()));
            const sim::IoResult r = app->Read(handle, buffer.data(), want);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            got.append(buffer.data(), r.information);
        }
        return got;
    }
};

TEST_P(PaddedDataTest, RoundTripIntact) {
    const bool padding = GetParam();
    modemSettings.mdlmGuid = PaddingGuid();
    Start(padding ? std::vector<Value>{} : std::vector<Value>{Dword("DisableCR1010", 1)});
    ASSERT_EQ(Serial()->PaddingOn, padding ? 1u : 0u);
    ASSERT_EQ(modem->RxTrailerOn(), padding);
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXULONG;  // return what is there
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts).status, STATUS_SUCCESS);
    SERIAL_LINE_CONTROL line{};
    line.WordLength = 8;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line).status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    modem->ClearOut(modemSettings.bulkOut);

    const std::string dial = "ATD*99#\r";
    Write(dial);
    const std::string answer = dial + "\r\nCONNECT 115200\r\n";
    EXPECT_EQ(Read(answer.size()), answer);
    ASSERT_TRUE(modem->InDataMode());
    const Bytes wire = modem->OutTransfers(modemSettings.bulkOut).front();
    if (padding) {
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0xFF, 0xFF, 'A', 'T', 0xFF, 0xFF, 'D', '*'}));
        EXPECT_EQ(wire.size(), 16u);
    } else {
        EXPECT_EQ(wire, Bytes(dial.begin(), dial.end()));
    }

    // Echo sizes that end in packets of one and two bytes carry the trailer;
    // the largest needs several padded chunks.
    std::string sent;
    for (size_t size : {1, 2, 3, 65, 66, 641, 4000, 5000}) {
        std::string data(size, 0);
        for (size_t k = 0; k < size; ++k) {
            const char b = char((k * 7 + size) % 256);
            data[k] = b == '+' ? '-' : b;  // no escape sequence in the data
        }
        Write(data);
        const std::string back = Read(size);
        EXPECT_TRUE(back == data) << size << " bytes came back as " << back.size() << " other bytes";
        sent += data;
    }
    EXPECT_TRUE(modem->DataReceived() == sent) << "the model decoded what the port sent";
}

INSTANTIATE_TEST_SUITE_P(Padding, PaddedDataTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? std::string("on") : std::string("off"); });

}  // namespace
}  // namespace modemtest
