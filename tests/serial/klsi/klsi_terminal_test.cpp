// A terminal program on a KLSI bridge through the Win32 comm API on its COM
// name: the line it sets reaches the chip, what it types reaches the far
// end and comes back through a loopback plug, the lines the chip reports
// show in GetCommModemStatus, and closing drops DTR.
#include <gtest/gtest.h>

#include <string>

#include "tests/serial/klsi/klsi_fixture.h"
#include "testkit/comm_terminal.h"

namespace serialtest {
namespace {

const std::string kSerialComm = "\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";
const std::string kPorts = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

class KlsiTerminal : public KlsiTest {
protected:
    sim::MachineSettings Settings() const override {
        sim::MachineSettings s;
        s.timersFollowTick = true;
        return s;
    }
    void SetUp() override {
        KlsiTest::SetUp();
        registry->CreateKey(kSerialComm);
        registry->CreateKey(kPorts);
        deviceValues = {Text("PortName", u"COM5")};
    }
};

TEST_F(KlsiTerminal, ATerminalTalksThroughTheBridge) {
    chipSettings.protocol = 4;
    chipSettings.echo = true;
    Start({}, false);
    ASSERT_TRUE(Bound());
    sim::test::CommTerminal term;
    ASSERT_TRUE(term.Open("COM5")) << "error " << term.error;
    ASSERT_TRUE(term.SetLine());
    ASSERT_TRUE(term.SetReadTimeouts(200));
    // 115200 8N1 as the terminal set it.
    ASSERT_FALSE(chip->LineRequests().empty());
    const sim::usb::KlsiLine &line = chip->LineRequests().back();
    EXPECT_EQ(chip->RateOf(line), 115200u);
    EXPECT_EQ(line.wordLength, 8);
    EXPECT_EQ(line.parity, NO_PARITY);
    EXPECT_EQ(line.stopBits, STOP_BIT_1);
    EXPECT_TRUE(chip->Dtr());

    const std::string text = sim::test::Pattern(3000, 7);
    ASSERT_TRUE(term.Write(text));
    EXPECT_EQ(chip->DataReceived(), text);
    EXPECT_EQ(term.ReadExactly(text.size()), text);

    chip->SetLines(sim::usb::KlsiModel::kDsr | sim::usb::KlsiModel::kDcd);
    machine().RunFor(200);
    DWORD lines = 0;
    ASSERT_TRUE(GetCommModemStatus(term.Handle(), &lines));
    EXPECT_EQ(lines, DWORD(MS_DSR_ON | MS_RLSD_ON));

    term.Close();
    machine().RunFor(100);
    EXPECT_FALSE(chip->Dtr());
}

}  // namespace
}  // namespace serialtest
