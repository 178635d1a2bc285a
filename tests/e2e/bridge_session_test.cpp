// A terminal program's session with tx47mdm on a CP210x-style bridge,
// through the Win32 comm API on the COM name the bridge was given: the
// line set, data both ways through the bridge's loopback, the control
// lines, the modem status, a purge, and the close that disables the
// bridge. Each case checks both ends: what the program got and what the
// bridge got.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "serial/vendor/vendor_protocol.h"
#include "tests/e2e/modem_machine.h"
#include "testkit/comm_terminal.h"
#include "usb/cp210x_model.h"

namespace e2e {
namespace {

using sim::test::CommTerminal;
using sim::usb::Cp210xModel;

class BridgeSessionTest : public ModemMachineTest {
protected:
    void SetUp() override {
        ModemMachineTest::SetUp();
        sim::usb::Cp210xSettings settings;
        settings.vendorId = 0x1234;  // the hardware ID the driver is installed for
        settings.productId = 0x5678;
        bridge = std::make_shared<Cp210xModel>(settings);
        port = usb->Plug(bridge);
        machine().RunUntilIdle();
    }
    void TearDown() override {
        terminal.Close();
        if (port->Connected()) usb->Unplug(port);
        machine().RunUntilIdle();
        ModemMachineTest::TearDown();
    }

    std::shared_ptr<Cp210xModel> bridge;
    sim::usb::UsbPort *port = nullptr;
    CommTerminal terminal;
};

TEST_F(BridgeSessionTest, TerminalTalksThroughTheBridge) {
    VORNMODEM_SERIAL_STATE *serial = Serial(port);
    ASSERT_NE(serial, nullptr) << "tx47mdm did not take the bridge";
    EXPECT_EQ(serial->Protocol, &VORNMODEM_VendorProtocol);
    ASSERT_TRUE(terminal.Open("COM3")) << "error " << terminal.error;
    EXPECT_TRUE(bridge->Enabled());
    ASSERT_TRUE(terminal.SetLine());
    EXPECT_EQ(bridge->Divisor(), 32) << "115200";
    EXPECT_EQ(bridge->LineControl(), 0x0800) << "8N1";
    EXPECT_TRUE(bridge->Dtr());
    EXPECT_TRUE(bridge->Rts());
    ASSERT_TRUE(terminal.SetReadTimeouts(500));

    const std::string text = "ATI\r hello through the bridge";
    ASSERT_TRUE(terminal.Write(text));
    EXPECT_EQ(terminal.ReadExactly(text.size()), text);
    EXPECT_EQ(std::string(bridge->Received().begin(), bridge->Received().end()), text);

    ASSERT_TRUE(EscapeCommFunction(terminal.Handle(), CLRDTR));
    EXPECT_FALSE(bridge->Dtr());
    bridge->SetInputLines(0x90);  // CTS and DCD
    machine().RunFor(200);
    DWORD lines = 0;
    ASSERT_TRUE(GetCommModemStatus(terminal.Handle(), &lines));
    EXPECT_EQ(lines, DWORD(MS_CTS_ON | MS_RLSD_ON));

    ASSERT_TRUE(PurgeComm(terminal.Handle(), PURGE_RXCLEAR | PURGE_TXCLEAR));
    EXPECT_FALSE(bridge->Purges().empty());

    terminal.Close();
    machine().RunFor(100);
    EXPECT_FALSE(bridge->Enabled()) << "the last close disables the interface";
}

}  // namespace
}  // namespace e2e
