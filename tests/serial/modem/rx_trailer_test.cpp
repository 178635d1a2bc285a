// The receive-trailer strip on each data-IN completion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serial/modem/modem_hooks.h"

namespace {

struct StripCase {
    const char *name;
    UCHAR mode;
    USBD_PIPE_TYPE pipeType;
    ULONG length;
    bool trailer;  // the data ends DE AD BE EF
    ULONG delivered;
};

class StripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTest, Delivers) {
    const StripCase &c = GetParam();
    auto state = std::make_unique<VORNMODEM_SERIAL_STATE>();
    USBD_PIPE_INFORMATION pipe{};
    pipe.MaximumPacketSize = 64;
    pipe.PipeType = c.pipeType;
    state->InPipe = &pipe;
    state->RxTrailerState = c.mode;
    std::vector<UCHAR> data(c.length, 0x41);
    if (c.trailer && c.length >= 4) {
        const UCHAR tail[] = {0xDE, 0xAD, 0xBE, 0xEF};
        std::copy(tail, tail + 4, data.end() - 4);
    }
    PUCHAR out = nullptr;
    ULONG outLength = 0;
    EXPECT_EQ(VORNMODEM_StripRxTrailer(state.get(), data.data(), c.length, &out, &outLength, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(out, data.data());
    EXPECT_EQ(outLength, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripTest,
    ::testing::Values(StripCase{"packet_plus_5", 1, UsbdPipeTypeBulk, 69, true, 65},
                      StripCase{"packet_plus_6", 1, UsbdPipeTypeBulk, 70, true, 66},
                      StripCase{"five_bytes", 1, UsbdPipeTypeBulk, 5, true, 1},
                      StripCase{"exactly_a_packet", 1, UsbdPipeTypeBulk, 64, true, 64},
                      StripCase{"packet_plus_7", 1, UsbdPipeTypeBulk, 71, true, 71},
                      StripCase{"four_bytes", 1, UsbdPipeTypeBulk, 4, true, 4},
                      StripCase{"no_trailer", 1, UsbdPipeTypeBulk, 69, false, 69},
                      StripCase{"mode_off", 0, UsbdPipeTypeBulk, 69, true, 69},
                      StripCase{"interrupt_pipe", 1, UsbdPipeTypeInterrupt, 69, true, 69}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StripTrailer, WithoutAnInPipeDeliversEverything) {
    auto state = std::make_unique<VORNMODEM_SERIAL_STATE>();
    state->RxTrailerState = 1;
    UCHAR data[5] = {0x41, 0xDE, 0xAD, 0xBE, 0xEF};
    PUCHAR out = nullptr;
    ULONG outLength = 0;
    EXPECT_EQ(VORNMODEM_StripRxTrailer(state.get(), data, 5, &out, &outLength, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(outLength, 5u);
}

}  // namespace
