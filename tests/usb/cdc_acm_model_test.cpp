// The CDC ACM modem model: class requests, notifications and the AT dialogue.
#include <gtest/gtest.h>

#include "host_side.h"
#include "km/km.h"
#include "km/usb_cdc.h"
#include "testkit/machine_test.h"
#include "usb/cdc_acm_model.h"

namespace {

using namespace sim::usb;
using sim::usb::test::DrainPackets;
using sim::usb::test::DrainText;
using sim::usb::test::Raw;
using sim::usb::test::Request;

// The host's side of the modem: class requests on the communication
// interface, text on the bulk pipes.
struct Host {
    CdcAcmModel &modem;

    Reply ClassOut(uint8_t request, uint16_t value, const Bytes &data = {}) {
        return modem.Control(Request(USB_CDC_REQUEST_TYPE_OUT, request, value, modem.Acm().commInterface,
                                   uint16_t(data.size())),
                             data);
    }
    Reply ClassIn(uint8_t request, uint16_t value, uint16_t length) {
        return modem.Control(Request(USB_CDC_REQUEST_TYPE_IN, request, value, modem.Acm().commInterface, length));
    }
    void Lines(uint16_t lines) { ASSERT_EQ(ClassOut(USB_CDC_REQUEST_SET_CONTROL_LINE_STATE, lines).answer, Answer::Ack); }
    // Sends text on the bulk OUT pipe and returns what the modem answered.
    std::string Say(const std::string &text) {
        EXPECT_EQ(modem.Out(modem.Acm().bulkOut, Raw(text)).answer, Answer::Ack);
        return Read();
    }
    std::string Read() { return DrainText(modem, modem.Acm().bulkIn); }
    std::vector<Bytes> Notifications() { return DrainPackets(modem, modem.Acm().interruptIn); }
};

Bytes SerialState(uint16_t bits, uint8_t iface = 0) {
    return {0xA1, 0x20, 0x00, 0x00, iface, 0x00, 0x02, 0x00, uint8_t(bits), uint8_t(bits >> 8)};
}

class AcmTest : public ::testing::Test {
protected:
    CdcAcmModel modem;
    Host host{modem};
};

TEST(AcmDescriptors, IdentityAndFunctionComeFromTheSettings) {
    CdcAcmSettings s;
    s.vendorId = 0x0A0B;
    s.productId = 0x0C0D;
    s.serialNumber = "";
    s.acmCapabilities = USB_CDC_ACM_CAP_LINE;
    CdcAcmModel modem(s);
    const auto *device = reinterpret_cast<const USB_DEVICE_DESCRIPTOR *>(modem.DeviceDescriptor().data());
    EXPECT_EQ(device->idVendor, 0x0A0B);
    EXPECT_EQ(device->idProduct, 0x0C0D);
    EXPECT_EQ(device->iSerialNumber, 0);
    EXPECT_EQ(device->bDeviceClass, USB_DEVICE_CLASS_COMMUNICATIONS);
    EXPECT_EQ(*modem.StringDescriptorFor(2, 0x0409), StringDescriptor("CDC ACM Modem"));
    EXPECT_FALSE(modem.StringDescriptorFor(3, 0x0409));
    // The ACM functional descriptor carries the capabilities.
    const Bytes &config = modem.ConfigurationDescriptor(0);
    const Bytes acm{0x04, USB_CDC_CS_INTERFACE, USB_CDC_FD_ACM, USB_CDC_ACM_CAP_LINE};
    EXPECT_NE(std::search(config.begin(), config.end(), acm.begin(), acm.end()), config.end());
    EXPECT_EQ(modem.MaxPacket(s.bulkIn), 64);
    EXPECT_EQ(modem.MaxPacket(s.interruptIn), 16);
}

TEST_F(AcmTest, LineCodingIsStoredAndReadBack) {
    EXPECT_EQ(host.ClassIn(USB_CDC_REQUEST_GET_LINE_CODING, 0, 7).data,
              (Bytes{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}));  // 115200 8N1
    const Bytes coding{0x80, 0x25, 0x00, 0x00, USB_CDC_STOP_BITS_2, USB_CDC_PARITY_EVEN, 7};  // 9600 7E2
    EXPECT_EQ(host.ClassOut(USB_CDC_REQUEST_SET_LINE_CODING, 0, coding).answer, Answer::Ack);
    EXPECT_EQ(modem.LineCoding().dwDTERate, 9600u);
    EXPECT_EQ(modem.LineCoding().bParityType, USB_CDC_PARITY_EVEN);
    EXPECT_EQ(host.ClassIn(USB_CDC_REQUEST_GET_LINE_CODING, 0, 7).data, coding);
}

TEST_F(AcmTest, MalformedClassRequestsStall) {
    struct Case {
        const char *name;
        SetupPacket setup;
        Bytes out;
    };
    const Case cases[] = {
        {"short line coding", Request(0x21, USB_CDC_REQUEST_SET_LINE_CODING, 0, 0, 6), Bytes(6)},
        {"other interface", Request(0x21, USB_CDC_REQUEST_SET_CONTROL_LINE_STATE, 1, 1, 0), {}},
        {"wrong direction", Request(0xA1, USB_CDC_REQUEST_SET_CONTROL_LINE_STATE, 1, 0, 0), {}},
        {"vendor type", Request(0x41, USB_CDC_REQUEST_SET_CONTROL_LINE_STATE, 1, 0, 0), {}},
        {"unknown feature", Request(0xA1, USB_CDC_REQUEST_GET_COMM_FEATURE, 7, 0, 2), {}},
        {"encapsulated command", Request(0x21, USB_CDC_REQUEST_SEND_ENCAPSULATED_COMMAND, 0, 0, 2), Bytes(2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modem.Control(c.setup, c.out).answer, Answer::Stall);
    }
    EXPECT_FALSE(modem.Dtr());
}

TEST_F(AcmTest, ControlLinesBreakAndCommFeaturesAreStored) {
    host.Lines(USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS);
    EXPECT_TRUE(modem.Dtr());
    EXPECT_TRUE(modem.Rts());
    host.Lines(USB_CDC_CONTROL_LINE_RTS);
    EXPECT_FALSE(modem.Dtr());

    EXPECT_EQ(host.ClassOut(USB_CDC_REQUEST_SEND_BREAK, USB_CDC_BREAK_UNTIL_CLEARED).answer, Answer::Ack);
    EXPECT_TRUE(modem.BreakOn());
    host.ClassOut(USB_CDC_REQUEST_SEND_BREAK, 0);
    EXPECT_FALSE(modem.BreakOn());
    host.ClassOut(USB_CDC_REQUEST_SEND_BREAK, 250);  // no clock: momentary
    EXPECT_FALSE(modem.BreakOn());
    EXPECT_EQ(modem.BreakRequests(), (std::vector<uint16_t>{0xFFFF, 0, 250}));

    EXPECT_EQ(host.ClassOut(USB_CDC_REQUEST_SET_COMM_FEATURE, USB_CDC_FEATURE_ABSTRACT_STATE, {0x03, 0x00}).answer,
              Answer::Ack);
    EXPECT_EQ(host.ClassIn(USB_CDC_REQUEST_GET_COMM_FEATURE, USB_CDC_FEATURE_ABSTRACT_STATE, 2).data,
              (Bytes{0x03, 0x00}));
    EXPECT_EQ(host.ClassOut(USB_CDC_REQUEST_CLEAR_COMM_FEATURE, USB_CDC_FEATURE_ABSTRACT_STATE).answer, Answer::Ack);
    EXPECT_EQ(modem.CommFeature(USB_CDC_FEATURE_ABSTRACT_STATE), 0);
}

TEST(AcmCapabilities, RequestsTheDeviceDoesNotAdvertiseStall) {
    CdcAcmSettings s;
    s.acmCapabilities = USB_CDC_ACM_CAP_LINE;
    CdcAcmModel modem(s);
    Host host{modem};
    EXPECT_EQ(host.ClassOut(USB_CDC_REQUEST_SEND_BREAK, 0).answer, Answer::Stall);
    EXPECT_EQ(host.ClassIn(USB_CDC_REQUEST_GET_COMM_FEATURE, USB_CDC_FEATURE_ABSTRACT_STATE, 2).answer, Answer::Stall);
    EXPECT_EQ(host.ClassIn(USB_CDC_REQUEST_GET_LINE_CODING, 0, 7).answer, Answer::Data);
}

TEST_F(AcmTest, SerialStateFollowsDtr) {
    host.Lines(USB_CDC_CONTROL_LINE_DTR);
    host.Lines(USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS);  // DTR unchanged: no notification
    host.Lines(0);
    EXPECT_EQ(host.Notifications(), (std::vector<Bytes>{
                                        SerialState(USB_CDC_SERIAL_STATE_DCD | USB_CDC_SERIAL_STATE_DSR),
                                        SerialState(0),
                                    }));
}

TEST(AcmSerialState, OnlyTheFollowingBitsMove) {
    CdcAcmSettings s;
    s.dcdFollowsDtr = false;
    s.commInterface = 2;
    s.dataInterface = 3;
    CdcAcmModel modem(s);
    Host host{modem};
    host.Lines(USB_CDC_CONTROL_LINE_DTR);
    EXPECT_EQ(host.Notifications(), std::vector<Bytes>{SerialState(USB_CDC_SERIAL_STATE_DSR, 2)});
}

TEST_F(AcmTest, SerialStateOnDemandCarriesTheCdcBitmap) {
    struct Case {
        void (*raise)(CdcAcmModel &);
        uint16_t wire;
    };
    const Case cases[] = {
        {[](CdcAcmModel &m) { m.NotifySerialState(0x007F); }, 0x007F},
        {[](CdcAcmModel &m) { m.SetSerialState(USB_CDC_SERIAL_STATE_DCD); }, 0x0001},
        // Events ride on the steady bits and do not stay.
        {[](CdcAcmModel &m) { m.PulseSerialState(USB_CDC_SERIAL_STATE_OVERRUN | USB_CDC_SERIAL_STATE_PARITY); },
         0x0061},
        {[](CdcAcmModel &m) { m.PulseSerialState(USB_CDC_SERIAL_STATE_BREAK | USB_CDC_SERIAL_STATE_FRAMING); }, 0x0015},
        {[](CdcAcmModel &m) { m.SetSerialState(USB_CDC_SERIAL_STATE_DCD | USB_CDC_SERIAL_STATE_DSR); }, 0x0003},
    };
    for (const Case &c : cases) {
        c.raise(modem);
        EXPECT_EQ(host.Notifications(), std::vector<Bytes>{SerialState(c.wire)});
    }
    modem.SetSerialState(USB_CDC_SERIAL_STATE_DCD | USB_CDC_SERIAL_STATE_DSR);  // unchanged
    EXPECT_TRUE(host.Notifications().empty());
    modem.NotifyNetworkConnection(true);
    modem.NotifyResponseAvailable();
    EXPECT_EQ(host.Notifications(), (std::vector<Bytes>{{0xA1, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                                                        {0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}));
}

TEST_F(AcmTest, CommandsAnswerOkOrError) {
    struct Case {
        const char *send;
        const char *answer;  // after the echo
    };
    const Case cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},
        {"ATZ\r", "\r\nOK\r\n"},
        {"AT&F\r", "\r\nOK\r\n"},
        {"ATQ\r", "\r\nOK\r\n"},
        {"ATV1\r", "\r\nOK\r\n"},
        {"ATE1 V1 X4 &C1 &D2\r", "\r\nOK\r\n"},
        {"AT+CGMI\r", "\r\nOK\r\n"},
        {"AT+CMEE=1;+CREG?\r", "\r\nOK\r\n"},
        {"ATI\r", "\r\nCDC ACM Modem\r\n\r\nOK\r\n"},
        {"ATS7=50\r", "\r\nOK\r\n"},
        {"ATS300=1\r", "\r\nOK\r\n"},
        {"ATS7=256\r", "\r\nERROR\r\n"},
        {"ATJ\r", "\r\nERROR\r\n"},
        {"AT&Y\r", "\r\nERROR\r\n"},
        {"ATE2\r", "\r\nERROR\r\n"},
        {"ATD\r", "\r\nERROR\r\n"},
        {"ATH\r", "\r\nOK\r\n"},
        {"ATO\r", "\r\nNO CARRIER\r\n"},  // no call to return to
        {"ATA\r", "\r\nNO CARRIER\r\n"},  // nothing ringing
        {"noise\r", ""},                  // not a command line
        {"ATX\bZ\r", "\r\nOK\r\n"},       // backspace edits the line
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.send);
        CdcAcmModel fresh;
        Host h{fresh};
        EXPECT_EQ(h.Say(c.send), std::string(c.send) + c.answer);
        EXPECT_FALSE(fresh.InDataMode());
    }
}

TEST_F(AcmTest, CommandsMaySpanTransfersAndShareOne) {
    EXPECT_EQ(host.Say("A"), "A");
    EXPECT_EQ(host.Say("T"), "T");
    EXPECT_EQ(host.Say("\r\n"), "\r\r\nOK\r\n\n");
    EXPECT_EQ(host.Say("ATS7?\rATJ\r"), "ATS7?\r\r\n000\r\n\r\nOK\r\nATJ\r\r\nERROR\r\n");
    EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"AT", "ATS7?", "ATJ"}));
}

TEST_F(AcmTest, EchoQuietAndNumericModes) {
    EXPECT_EQ(host.Say("ATE0\r"), "ATE0\r\r\nOK\r\n");  // echoed before it took effect
    EXPECT_FALSE(modem.EchoOn());
    EXPECT_EQ(host.Say("AT\r"), "\r\nOK\r\n");
    EXPECT_EQ(host.Say("ATV0\r"), "0\r");
    EXPECT_EQ(host.Say("ATJ\r"), "4\r");
    EXPECT_EQ(host.Say("ATI\r"), "CDC ACM Modem\r\n0\r");
    EXPECT_EQ(host.Say("ATQ1\r"), "");
    EXPECT_EQ(host.Say("ATJ\r"), "");
    EXPECT_EQ(host.Say("ATZ\r"), "\r\nOK\r\n");  // defaults again: results on, verbose; echo back on next line
    EXPECT_EQ(host.Say("AT\r"), "AT\r\r\nOK\r\n");
}

TEST_F(AcmTest, ExtendedCommandsCanAnswerLines) {
    modem.SetExtendedResponse("+cgsn", {"123456789012345"});
    EXPECT_EQ(host.Say("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(host.Say("AT+CGSN\r"), "\r\n123456789012345\r\n\r\nOK\r\n");
    EXPECT_EQ(host.Say("AT+CGSN=?\r"), "\r\n123456789012345\r\n\r\nOK\r\n");
}

TEST_F(AcmTest, DialEntersDataModeAndEscapeLeavesIt) {
    // No machine is current: the escape needs no guard time.
    host.Lines(USB_CDC_CONTROL_LINE_DTR);
    EXPECT_EQ(host.Say("ATD*99#\r"), "ATD*99#\r\r\nCONNECT 115200\r\n");
    EXPECT_TRUE(modem.InDataMode());
    EXPECT_EQ(host.Say("hello"), "hello");
    EXPECT_EQ(host.Say("AT\r"), "AT\r");  // data, not a command
    EXPECT_EQ(host.Say("+++"), "+++\r\nOK\r\n");
    EXPECT_FALSE(modem.InDataMode());
    EXPECT_TRUE(modem.Online());  // the call stays up in command mode
    EXPECT_EQ(modem.DataReceived(), "helloAT\r+++");
    EXPECT_EQ(host.Say("ATO\r"), "ATO\r\r\nCONNECT 115200\r\n");
    EXPECT_TRUE(modem.InDataMode());
    EXPECT_EQ(host.Say("+++"), "+++\r\nOK\r\n");
    EXPECT_EQ(host.Say("ATH\r"), "ATH\r\r\nOK\r\n");
    EXPECT_FALSE(modem.Online());
    EXPECT_TRUE(modem.SendFromRemote("x") == false);
}

TEST_F(AcmTest, BytesAfterTheDialOnTheSameTransferAreData) {
    EXPECT_EQ(host.Say("ATDT5551234\rabc"), "ATDT5551234\r\r\nCONNECT 115200\r\nabc");
    EXPECT_EQ(modem.DataReceived(), "abc");
    EXPECT_TRUE(modem.SendFromRemote("from far end"));
    EXPECT_EQ(host.Read(), "from far end");
    EXPECT_EQ(host.Say("+++x"), "+++x");  // a byte after the escape makes it data
    EXPECT_TRUE(modem.InDataMode());
}

TEST_F(AcmTest, DroppingDtrHangsUp) {
    host.Lines(USB_CDC_CONTROL_LINE_DTR);
    host.Say("ATD123\r");
    host.Notifications();
    host.Lines(0);
    EXPECT_EQ(host.Read(), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(modem.Online());
    EXPECT_FALSE(modem.InDataMode());
    EXPECT_EQ(host.Notifications(), std::vector<Bytes>{SerialState(0)});
}

TEST_F(AcmTest, RingIsAnsweredWithAta) {
    modem.InjectRing();
    EXPECT_EQ(host.Read(), "\r\nRING\r\n");
    EXPECT_EQ(host.Notifications(), std::vector<Bytes>{SerialState(USB_CDC_SERIAL_STATE_RING)});
    EXPECT_EQ(host.Say("ATA\r"), "ATA\r\r\nCONNECT 115200\r\n");
    EXPECT_TRUE(modem.InDataMode());
    modem.InjectRing();  // during a call: nothing
    EXPECT_EQ(host.Read(), "");
}

TEST(AcmDial, FailedDialsStayInCommandMode) {
    struct Case {
        CdcAcmSettings::DialResult result;
        const char *text;
    };
    const Case cases[] = {{CdcAcmSettings::DialResult::Busy, "\r\nBUSY\r\n"},
                          {CdcAcmSettings::DialResult::NoAnswer, "\r\nNO ANSWER\r\n"},
                          {CdcAcmSettings::DialResult::NoCarrier, "\r\nNO CARRIER\r\n"},
                          {CdcAcmSettings::DialResult::NoDialtone, "\r\nNO DIALTONE\r\n"}};
    for (const Case &c : cases) {
        CdcAcmSettings s;
        s.dialResult = c.result;
        CdcAcmModel modem(s);
        Host host{modem};
        EXPECT_EQ(host.Say("ATE0D1\r"), std::string("ATE0D1\r") + c.text);
        EXPECT_FALSE(modem.InDataMode());
    }
}

TEST(AcmDataMode, SinkDropsWhatTheHostSends) {
    CdcAcmSettings s;
    s.dataMode = CdcAcmSettings::DataMode::Sink;
    CdcAcmModel modem(s);
    Host host{modem};
    host.Say("ATD1\r");
    EXPECT_EQ(host.Say("payload"), "");
    EXPECT_EQ(modem.DataReceived(), "payload");
    EXPECT_EQ(host.Say("+++"), "\r\nOK\r\n");
}

TEST(AcmPackets, AnswersAreSplitIntoBulkPackets) {
    CdcAcmSettings s;
    s.identification = std::string(100, 'i');
    CdcAcmModel modem(s);
    Host host{modem};
    host.Say("ATE0\r");
    modem.Out(s.bulkOut, Raw("ATI\r"));
    // 2 + 100 + 2 + 6 = 110 bytes: a full packet and a short one.
    std::vector<Bytes> packets = DrainPackets(modem, s.bulkIn);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 64u);
    EXPECT_EQ(packets[1].size(), 46u);
    // An answer that fills its last packet is followed by a zero-length one.
    host.Say("ATD1\r");
    modem.Out(s.bulkOut, Bytes(128, 'd'));
    packets = DrainPackets(modem, s.bulkIn);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[2].empty());
}

// With a machine current, the escape guard and answer delays use virtual time.
class AcmTimingTest : public sim::test::MachineTest {
protected:
    void Connect() {
        ASSERT_EQ(host.Say("ATD1\r"), "ATD1\r\r\nCONNECT 115200\r\n");
    }
    CdcAcmModel modem;
    Host host{modem};
};

TEST_F(AcmTimingTest, EscapeNeedsSilenceBeforeAndAfter) {
    Connect();
    machine().RunFor(1000);
    EXPECT_EQ(host.Say("+++"), "+++");
    machine().RunFor(999);
    EXPECT_TRUE(modem.InDataMode());
    machine().RunFor(1);
    EXPECT_EQ(host.Read(), "\r\nOK\r\n");
    EXPECT_FALSE(modem.InDataMode());
}

TEST_F(AcmTimingTest, EscapeWithoutTheGuardTimesIsData) {
    Connect();
    machine().RunFor(500);
    host.Say("+++");  // too soon after CONNECT
    machine().RunFor(2000);
    EXPECT_TRUE(modem.InDataMode());

    host.Say("+++");  // after silence, but followed by more data within the guard
    machine().RunFor(400);
    host.Say("z");
    machine().RunFor(2000);
    EXPECT_TRUE(modem.InDataMode());
    EXPECT_EQ(host.Read(), "");

    host.Say("+");  // the three may come one by one
    host.Say("++");
    machine().RunFor(1000);
    EXPECT_EQ(host.Read(), "\r\nOK\r\n");
}

TEST(AcmGuard, CanBeTurnedOff) {
    sim::Machine machine;
    CdcAcmSettings s;
    s.escapeGuard = false;
    CdcAcmModel modem(s);
    Host host{modem};
    host.Say("ATD1\r");
    EXPECT_EQ(host.Say("+++"), "+++\r\nOK\r\n");
    machine.Finish();
}

class AcmDelayTest : public sim::test::MachineTest {
protected:
    static CdcAcmSettings Delayed() {
        CdcAcmSettings s;
        s.responseDelayMs = 50;
        return s;
    }
    CdcAcmModel modem{Delayed()};
    Host host{modem};
};

TEST_F(AcmDelayTest, AnswersWaitTheDelayAndKeepTheirOrder) {
    EXPECT_EQ(host.Say("AT\r"), "AT\r");  // the echo is at once
    EXPECT_EQ(host.Say("AT"), "");        // queued behind the pending answer
    machine().RunFor(49);
    EXPECT_EQ(host.Read(), "");
    machine().RunFor(1);
    EXPECT_EQ(host.Read(), "\r\nOK\r\nAT");
}

TEST_F(AcmDelayTest, TimedBreakEndsByItself) {
    host.ClassOut(USB_CDC_REQUEST_SEND_BREAK, 100);
    EXPECT_TRUE(modem.BreakOn());
    machine().RunFor(100);
    EXPECT_FALSE(modem.BreakOn());
}

}  // namespace
