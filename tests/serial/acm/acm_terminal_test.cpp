// A terminal program on the CDC modem: it opens the COM port, sets the line
// with SetCommState as terminal programs do, and reads what the modem sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/usb_cdc.h"
#include "tests/serial/acm/terminal_bench.h"
#include "testkit/comm_terminal.h"
#include "um/um.h"

namespace {

// Over a CDC function that takes line requests (0x02) and one that does not.
class AcmTerminalTest : public ::testing::TestWithParam<uint8_t> {};

INSTANTIATE_TEST_SUITE_P(Capabilities, AcmTerminalTest, ::testing::Values(uint8_t(0), uint8_t(0x02)));

TEST_P(AcmTerminalTest, EightBitDataArrivesIntact) {
    std::unique_ptr<acmterm::TerminalBench> bench = acmterm::TerminalBench::Create(GetParam());
    HANDLE port = CreateFileA(acmterm::kPortPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    ASSERT_TRUE(sim::test::SetBinaryLine(port));
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadTotalTimeoutConstant = 1000;
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));

    if (GetParam() != 0) {
        // 0x02: the modem was told the line and the control lines.
        EXPECT_EQ(bench->Rate(), 115200u);
        EXPECT_EQ(bench->DataBits(), 8);
        EXPECT_EQ(bench->Parity(), 0);
        EXPECT_EQ(bench->StopBits(), 0);
        EXPECT_TRUE(bench->Dtr());
        EXPECT_TRUE(bench->Rts());
    }

    // Every byte value, as a binary transfer (PPP, a file) carries them.
    std::string sent;
    for (int i = 0; i < 256; ++i) sent.push_back(char(i));
    bench->ModemSends(sent);
    std::vector<char> received(sent.size());
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(port, received.data(), DWORD(received.size()), &got, nullptr));
    EXPECT_TRUE(CloseHandle(port));
    ASSERT_EQ(got, sent.size());
    EXPECT_EQ(std::string(received.data(), got), sent);
}

// A terminal program watching carrier and data set ready, as a dialler
// does: the modem's SERIAL_STATE moves MS_RLSD_ON and MS_DSR_ON, and the
// overlapped WaitCommEvent completes on both edges; binary data still
// arrives whole on the same handle.
TEST(AcmTerminalEvents, CarrierAndDsrFollowSerialState) {
    std::unique_ptr<acmterm::TerminalBench> bench = acmterm::TerminalBench::Create(0x02);
    bench->StartNotifications();
    HANDLE port = CreateFileA(acmterm::kPortPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(sim::test::SetBinaryLine(port));
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset: each wait takes it
    ASSERT_NE(done, nullptr);
    DWORD lines = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &lines));
    EXPECT_EQ(lines & (MS_RLSD_ON | MS_DSR_ON), 0u);
    ASSERT_TRUE(SetCommMask(port, EV_RLSD | EV_DSR));

    struct Edge {
        uint16_t uartState;
        DWORD lines;
    };
    const Edge edges[] = {
        {USB_CDC_SERIAL_STATE_DCD | USB_CDC_SERIAL_STATE_DSR, MS_RLSD_ON | MS_DSR_ON},
        {0, 0},
    };
    for (const Edge &e : edges) {
        SCOPED_TRACE(e.uartState);
        OVERLAPPED ov = {};
        ov.hEvent = done;
        DWORD events = 0;
        ASSERT_FALSE(WaitCommEvent(port, &events, &ov));
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        bench->ModemSerialState(e.uartState);
        ASSERT_EQ(WaitForSingleObject(done, 2000), WAIT_OBJECT_0);
        DWORD transferred = 0;
        ASSERT_TRUE(GetOverlappedResult(port, &ov, &transferred, FALSE));
        EXPECT_EQ(events, DWORD(EV_RLSD | EV_DSR));
        ASSERT_TRUE(GetCommModemStatus(port, &lines));
        EXPECT_EQ(lines & (MS_RLSD_ON | MS_DSR_ON), e.lines);
    }

    std::string sent;
    for (int i = 0; i < 256; ++i) sent.push_back(char(i));
    bench->ModemSends(sent);
    std::vector<char> received(sent.size());
    OVERLAPPED ov = {};
    ov.hEvent = done;
    DWORD got = 0;
    if (!ReadFile(port, received.data(), DWORD(received.size()), &got, &ov)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        ASSERT_EQ(WaitForSingleObject(done, 2000), WAIT_OBJECT_0);
        ASSERT_TRUE(GetOverlappedResult(port, &ov, &got, FALSE));
    }
    EXPECT_TRUE(CloseHandle(done));
    EXPECT_TRUE(CloseHandle(port));
    ASSERT_EQ(got, sent.size());
    EXPECT_EQ(std::string(received.data(), got), sent);
}

}  // namespace
