// A terminal program's session with tx47mdm on a CDC ACM modem, through the
// Win32 comm API on the COM name the modem was given: it dials, moves a
// megabyte each way in data mode, and hangs up by the escape or by DTR; the port lives
// through a system sleep with its handle open; and unplugging the modem in
// the middle of a transfer completes every request the program has out.
// Each case checks both ends: what the program got and what the modem got.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "serial/modem/modem_protocol.h"
#include "tests/e2e/modem_machine.h"
#include "tests/e2e/support/sleep_checks.h"
#include "testkit/comm_terminal.h"

namespace e2e {
namespace {

using sim::test::CommTerminal;
using sim::test::Overlapped;
using sim::test::Pattern;

constexpr size_t kMegabyte = 1024 * 1024;

// Where two transfers first differ, for a readable failure.
std::string FirstDifference(const std::string &got, const std::string &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

struct SessionCase {
    const char *name;
    bool padding;  // the handset's byte-padding data format in force
};

class SessionTest : public ModemMachineTest {
protected:
    // Plugs the modem (bytes in a call go nowhere, the far end sends what a
    // test gives it), opens COM3 and sets the line.
    // With `padding`, the modem is a handset that announces the byte-padding
    // format (and the receive trailer) in its MDLM descriptors.
    void StartSession(bool padding = false) {
        sim::usb::CdcAcmSettings settings;
        settings.dataMode = sim::usb::CdcAcmSettings::DataMode::Sink;
        settings.connectText = "CONNECT";
        if (padding) {
            std::array<uint8_t, 16> id;
            std::memcpy(id.data(), VORNMODEM_BytePaddingMdlmId, id.size());
            settings.mdlmGuid = id;
        }
        port = Plug(settings);
        modem = Modem(0);
        ASSERT_TRUE(terminal.Open("COM3")) << "error " << terminal.error;
        ASSERT_TRUE(terminal.SetLine());
        ASSERT_TRUE(terminal.SetReadTimeouts(1000));
        VORNMODEM_SERIAL_STATE *state = Serial(port);
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(state->PaddingOn != 0, padding) << "the byte-padding format was not negotiated as the modem offers it";
        EXPECT_EQ(modem->PaddingOn(), padding);
    }
    // As the handset's INF sets it: the lines are kept while the port sleeps
    // open, so a call lives through a system sleep.
    std::vector<std::pair<std::string, uint32_t>> DriverSettings() const override {
        return {{"EnableCloseProcessingHeuristics", 2}};
    }
    void Dial() {
        EXPECT_NE(terminal.Command("AT", "OK\r\n").find("\r\nOK\r\n"), std::string::npos);
        const std::string answer = terminal.Command("ATD*99#", "CONNECT\r\n");
        ASSERT_NE(answer.find("\r\nCONNECT\r\n"), std::string::npos) << answer;
        ASSERT_TRUE(modem->InDataMode());
        EXPECT_EQ(modem->Commands().back(), "ATD*99#");
    }
    // Both ways at once, as a transfer over a call runs.
    void MoveBothWays(size_t length, uint32_t seed) {
        const std::string up = Pattern(length, seed), down = Pattern(length, seed + 1);
        const size_t before = modem->DataReceived().size();
        Overlapped write;
        ASSERT_TRUE(terminal.StartWrite(write, up)) << "error " << terminal.error;
        ASSERT_TRUE(modem->SendFromRemote(down));
        const std::string got = terminal.ReadExactly(length);
        DWORD written = 0;
        BOOL ok = FALSE;
        ASSERT_TRUE(terminal.Finish(write, &written, &ok, 60000)) << "the write did not complete";
        EXPECT_TRUE(ok) << "error " << terminal.error;
        EXPECT_EQ(written, length);
        EXPECT_TRUE(got == down) << "to the program: " << FirstDifference(got, down);
        const std::string received = modem->DataReceived().substr(before);
        EXPECT_TRUE(received == up) << "to the modem: " << FirstDifference(received, up);
    }

    void TearDown() override {
        terminal.Close();
        ModemMachineTest::TearDown();
    }

    sim::usb::UsbPort *port = nullptr;
    std::shared_ptr<sim::usb::CdcAcmModel> modem;
    CommTerminal terminal;
};

class ModemSession : public SessionTest, public ::testing::WithParamInterface<SessionCase> {};

INSTANTIATE_TEST_SUITE_P(Formats, ModemSession,
                         ::testing::Values(SessionCase{"padding_off", false}, SessionCase{"padding_on", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ModemSession, MovesAMegabyteEachWayOverACall) {
    StartSession(GetParam().padding);
    Dial();
    MoveBothWays(kMegabyte, 1);
}

// How a program ends the call: the escape and ATH, or dropping DTR (the
// modem hangs up on it, as with &D2).
struct HangUpCase {
    const char *name;
    bool dropDtr;
};

class ModemHangUp : public SessionTest, public ::testing::WithParamInterface<HangUpCase> {};

INSTANTIATE_TEST_SUITE_P(Ways, ModemHangUp,
                         ::testing::Values(HangUpCase{"escape_and_ath", false}, HangUpCase{"dtr_drop", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ModemHangUp, EndsTheCallAndTakesCommandsAgain) {
    StartSession();
    Dial();
    MoveBothWays(4096, 5);
    if (GetParam().dropDtr) {
        ASSERT_TRUE(EscapeCommFunction(terminal.Handle(), CLRDTR));
        EXPECT_NE(terminal.ReadUntil("NO CARRIER\r\n").find("\r\nNO CARRIER\r\n"), std::string::npos);
        EXPECT_FALSE(modem->Dtr());
        ASSERT_TRUE(EscapeCommFunction(terminal.Handle(), SETDTR));
    } else {
        // "+++" with a second of silence on each side leaves data mode; the
        // call stays up until ATH.
        machine().RunFor(1100);
        ASSERT_TRUE(terminal.Write("+++"));
        EXPECT_NE(terminal.ReadUntil("OK\r\n", 3000).find("\r\nOK\r\n"), std::string::npos);
        EXPECT_FALSE(modem->InDataMode());
        EXPECT_TRUE(modem->Online());
        EXPECT_NE(terminal.Command("ATH", "OK\r\n").find("\r\nOK\r\n"), std::string::npos);
    }
    EXPECT_FALSE(modem->Online());
    EXPECT_FALSE(modem->InDataMode());
    EXPECT_TRUE(modem->Dtr());
    EXPECT_NE(terminal.Command("ATI", "OK\r\n").find("\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(modem->Commands().back(), "ATI");
}

TEST_P(ModemSession, SleepAndWakeWithThePortOpen) {
    StartSession(GetParam().padding);
    Dial();
    // A read without time-outs waits through the sleep for data that comes
    // after the wake.
    ExpectReadLivesThroughSleep(machine(), *port, terminal,
                                [this](const std::string &bytes) { ASSERT_TRUE(modem->SendFromRemote(bytes)); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(terminal.SetReadTimeouts(1000));
    MoveBothWays(64 * 1024, 7);
}

// What the program has out when the modem is pulled.
struct UnplugCase {
    const char *name;
    bool inCall;  // dialled, with a megabyte under way each way
};

class ModemUnplug : public SessionTest, public ::testing::WithParamInterface<UnplugCase> {
protected:
    const UnplugCase &Case() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(InFlight, ModemUnplug,
                         ::testing::Values(UnplugCase{"transfer_both_ways", true}, UnplugCase{"idle_port", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ModemUnplug, CompletesEveryRequestOut) {
    StartSession();
    if (Case().inCall) Dial();
    COMMTIMEOUTS forever = {};
    ASSERT_TRUE(SetCommTimeouts(terminal.Handle(), &forever));
    ASSERT_TRUE(SetCommMask(terminal.Handle(), EV_RLSD | EV_DSR | EV_ERR));

    Overlapped wait, read;
    DWORD events = 0;
    if (!WaitCommEvent(terminal.Handle(), &events, &wait.ov)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    std::vector<char> buffer(kMegabyte + 1);
    ASSERT_TRUE(terminal.StartRead(read, buffer));
    // A megabyte up in sixteen overlapped writes, one below and the rest
    // queued, and a megabyte down into the read.
    std::vector<std::string> chunks;
    std::vector<std::unique_ptr<Overlapped>> writes;
    if (Case().inCall) {
        for (uint32_t i = 0; i < 16; ++i) {
            chunks.push_back(Pattern(kMegabyte / 16, 3 + i));
            writes.push_back(std::make_unique<Overlapped>());
            ASSERT_TRUE(terminal.StartWrite(*writes.back(), chunks.back())) << "error " << terminal.error;
        }
        ASSERT_TRUE(modem->SendFromRemote(Pattern(kMegabyte, 2)));
        machine().RunFor(3);
        ASSERT_GT(modem->DataReceived().size(), 0u) << "nothing moved before the unplug";
        ASSERT_LT(modem->DataReceived().size(), kMegabyte) << "the transfer ended before the unplug";
    }

    Unplug(port);
    std::vector<Overlapped *> out = {&wait, &read};
    for (auto &w : writes) out.push_back(w.get());
    std::vector<BOOL> succeeded;
    for (Overlapped *o : out) {
        DWORD n = 0;
        BOOL ok = TRUE;
        EXPECT_TRUE(terminal.Finish(*o, &n, &ok, 1000)) << "a request stayed out after the unplug";
        succeeded.push_back(ok);
    }
    if (Case().inCall) {
        // The writes end in order: those reported done reached the modem,
        // the queued ones failed.
        std::string done;
        size_t i = 0;
        while (i < chunks.size() && succeeded[2 + i]) done += chunks[i++];
        EXPECT_LT(i, chunks.size()) << "every write succeeded after the unplug";
        for (size_t j = i; j < chunks.size(); ++j) EXPECT_FALSE(succeeded[2 + j]) << "write " << j << " out of order";
        EXPECT_TRUE(modem->DataReceived().substr(0, done.size()) == done) << "a completed write did not reach the modem";
    }
    // The gone port takes nothing new.
    Overlapped late;
    if (terminal.StartRead(late, buffer)) {
        DWORD n = 0;
        BOOL ok = TRUE;
        ASSERT_TRUE(terminal.Finish(late, &n, &ok, 1000)) << "a read after the unplug stayed out";
        EXPECT_FALSE(ok);
    }
    terminal.Close();
    machine().RunUntilIdle();
    EXPECT_EQ(port->Node() == nullptr ? sim::DevNodeState::Removed : port->Node()->state, sim::DevNodeState::Removed);
    EXPECT_EQ(pnp->LoadedDriver(kService), nullptr);
    EXPECT_EQ(LiveDriverBlocks(), 0u);
}

}  // namespace
}  // namespace e2e
