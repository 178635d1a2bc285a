// The scripted device model as the transfer executor sees it.
#include <gtest/gtest.h>

#include "host_side.h"
#include "km/km.h"
#include "usb/device_model.h"

namespace {

using namespace sim::usb;
using sim::usb::test::DrainPackets;
using sim::usb::test::Raw;
using sim::usb::test::Request;
using sim::usb::test::Text;

constexpr uint8_t kBulkIn = 0x82;
constexpr uint8_t kBulkOut = 0x02;

// Interface 1 has a second setting with larger packets, so the active
// setting decides the packet size.
class ScriptedDeviceTest : public ::testing::Test {
protected:
    explicit ScriptedDeviceTest(DeviceModelSettings settings = {}) : device(settings) {
        device.SetDeviceDescriptor(DeviceDescriptorBuilder().Ids(0x1234, 0x0001).Strings(1, 2, 0).Build());
        device.AddConfiguration(ConfigurationBuilder()
                                    .Value(1)
                                    .Attributes(USB_CONFIG_BUS_POWERED | USB_CONFIG_SELF_POWERED)
                                    .Interface(0, 0, 0xFF, 0, 0)
                                    .Interface(1, 0, 0xFF, 0, 0)
                                    .Endpoint(kBulkIn, USB_ENDPOINT_TYPE_BULK, 64)
                                    .Endpoint(kBulkOut, USB_ENDPOINT_TYPE_BULK, 64)
                                    .Interface(1, 1, 0xFF, 0, 0)
                                    .Endpoint(kBulkIn, USB_ENDPOINT_TYPE_BULK, 512)
                                    .Build());
        device.SetString(1, "Maker");
        device.SetString(1, "Hersteller", 0x0407);
        device.SetString(2, "Gadget");
        listener = device.AddListener([this](uint8_t ep) { signalled.push_back(ep); });
    }

    Reply Get(uint8_t type, uint8_t index, uint16_t lang, uint16_t length) {
        return device.Control(Request(0x80, USB_REQUEST_GET_DESCRIPTOR, uint16_t(type << 8 | index), lang, length));
    }
    void Configure() {
        ASSERT_EQ(device.Control(Request(0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0)).answer, Answer::Ack);
    }

    ScriptedDevice device;
    int listener;
    std::vector<uint8_t> signalled;
};

TEST_F(ScriptedDeviceTest, ServesDescriptorsCutToWLength) {
    Reply d = Get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 8);
    ASSERT_EQ(d.answer, Answer::Data);
    EXPECT_EQ(d.data, Bytes(device.DeviceDescriptor().begin(), device.DeviceDescriptor().begin() + 8));
    EXPECT_EQ(Get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0xFFFF).data, device.ConfigurationDescriptor(0));
    EXPECT_EQ(Get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, 9).answer, Answer::Stall);
    // String 0 lists the languages in the order they were first used.
    EXPECT_EQ(Get(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255).data, (Bytes{0x06, 0x03, 0x09, 0x04, 0x07, 0x04}));
    EXPECT_EQ(Get(USB_STRING_DESCRIPTOR_TYPE, 1, 0x0407, 255).data, StringDescriptor("Hersteller"));
    EXPECT_EQ(Get(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407, 255).data, StringDescriptor("Gadget"));  // first language
    EXPECT_EQ(Get(USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, 255).answer, Answer::Stall);
    EXPECT_EQ(Get(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 0, 10).answer, Answer::Stall);
    device.SetOtherDescriptor(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, {0x0A, 0x06, 0x00, 0x02});
    EXPECT_EQ(Get(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 0, 10).data, (Bytes{0x0A, 0x06, 0x00, 0x02}));
}

class StrictLanguageTest : public ScriptedDeviceTest {
protected:
    StrictLanguageTest() : ScriptedDeviceTest(DeviceModelSettings{64, USBD_STATUS_DATA_OVERRUN, true}) {}
};

TEST_F(StrictLanguageTest, StringMissingInTheLanguageStalls) {
    EXPECT_EQ(Get(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407, 255).answer, Answer::Stall);
    EXPECT_EQ(Get(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, 255).answer, Answer::Data);
}

TEST_F(ScriptedDeviceTest, ConfigurationAndInterfaceSettingsFollowTheHost) {
    struct Step {
        SetupPacket setup;
        Answer answer;
        Bytes data;
    };
    const Step steps[] = {
        {Request(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), Answer::Data, {0}},
        {Request(0x81, USB_REQUEST_GET_INTERFACE, 0, 1, 1), Answer::Stall, {}},  // not configured
        {Request(0x00, USB_REQUEST_SET_CONFIGURATION, 2, 0, 0), Answer::Stall, {}},
        {Request(0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0), Answer::Ack, {}},
        {Request(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), Answer::Data, {1}},
        {Request(0x01, USB_REQUEST_SET_INTERFACE, 2, 1, 0), Answer::Stall, {}},  // no such setting
        {Request(0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0), Answer::Ack, {}},
        {Request(0x81, USB_REQUEST_GET_INTERFACE, 0, 1, 1), Answer::Data, {1}},
        {Request(0x80, USB_REQUEST_GET_STATUS, 0, 0, 2), Answer::Data, {USB_GETSTATUS_SELF_POWERED, 0}},
        {Request(0x00, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0, 0), Answer::Ack, {}},
        {Request(0x80, USB_REQUEST_GET_STATUS, 0, 0, 2), Answer::Data, {0x03, 0}},
        {Request(0x00, USB_REQUEST_SET_ADDRESS, 5, 0, 0), Answer::Ack, {}},
        {Request(0x21, 0x20, 0, 0, 7), Answer::Stall, {}},  // no class requests by default
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "bRequest " << int(s.setup.bRequest) << " wValue " << s.setup.wValue);
        Reply r = device.Control(s.setup, Bytes(s.setup.DeviceToHost() ? 0 : s.setup.wLength));
        EXPECT_EQ(r.answer, s.answer);
        if (s.answer == Answer::Data) {
            EXPECT_EQ(r.data, s.data);
        }
    }
    EXPECT_EQ(device.Address(), 5);
    EXPECT_TRUE(device.RemoteWakeEnabled());
    // Alternate setting 1 has 512-byte packets on the IN endpoint.
    EXPECT_EQ(device.MaxPacket(kBulkIn), 512);
    device.Reset();
    EXPECT_EQ(device.ConfigurationValue(), 0);
    EXPECT_EQ(device.MaxPacket(kBulkIn), 64);
}

TEST_F(ScriptedDeviceTest, TableAnswersWithLaterEntriesFirst) {
    const ControlMatch getLine{0xA1, 0x21};
    device.On(getLine, Reply::WithData({1, 2, 3, 4, 5, 6, 7}));
    device.On(getLine, Reply::Fail(USBD_STATUS_XACT_ERROR), 1);  // once, ahead of the standing answer
    Bytes seen;
    device.On(ControlMatch{0x21, 0x20}, [&](const SetupPacket &, const Bytes &out) {
        seen = out;
        return Reply::Ack();
    });
    // A table entry may override a standard answer too.
    device.On(ControlMatch{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100}, Reply::WithData({0x12, 0x01}), 1);

    Reply first = device.Control(Request(0xA1, 0x21, 0, 0, 7));
    EXPECT_EQ(first.answer, Answer::Fail);
    EXPECT_EQ(first.status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(device.Control(Request(0xA1, 0x21, 0, 0, 4)).data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(device.Control(Request(0x21, 0x20, 0, 0, 3), {9, 8, 7}).answer, Answer::Ack);
    EXPECT_EQ(seen, (Bytes{9, 8, 7}));
    EXPECT_EQ(Get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).data, (Bytes{0x12, 0x01}));
    EXPECT_EQ(Get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).data.size(), 18u);
    EXPECT_EQ(device.Control(Request(0x21, 0x22, 1, 0, 0)).answer, Answer::Stall);  // no entry

    auto log = device.ControlLogFor(ControlMatch{0x21, 0x20});
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].outData, (Bytes{9, 8, 7}));
}

TEST_F(ScriptedDeviceTest, InjectedControlFaultsRunOut) {
    const ControlMatch setLines{0x21, 0x22};
    device.On(setLines, Reply::Ack());
    device.InjectControl(setLines, Reply::Stall(), 2);
    device.InjectControl(ControlMatch{0x21, 0x23}, Reply::NoAnswer(), 1);
    EXPECT_EQ(device.Control(Request(0x21, 0x22, 1, 0, 0)).answer, Answer::Stall);
    EXPECT_EQ(device.Control(Request(0x21, 0x22, 1, 0, 0)).answer, Answer::Stall);
    EXPECT_EQ(device.Control(Request(0x21, 0x22, 1, 0, 0)).answer, Answer::Ack);
    EXPECT_EQ(device.Control(Request(0x21, 0x23, 0, 0, 0)).answer, Answer::NoAnswer);
    // A STALL of a control request does not halt the default pipe.
    EXPECT_FALSE(device.Halted(0));
}

TEST_F(ScriptedDeviceTest, HeldControlRequestsNakUntilReleased) {
    device.Hold(0);
    EXPECT_EQ(Get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).answer, Answer::Nak);
    EXPECT_TRUE(device.ControlLog().empty());
    signalled.clear();
    device.Release(0);
    EXPECT_EQ(signalled, std::vector<uint8_t>{0});
    EXPECT_EQ(Get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).answer, Answer::Data);
    EXPECT_EQ(device.ControlLog().size(), 1u);
}

// One IN transfer of `room` bytes after `offered` was queued.
struct InCase {
    const char *name;
    std::vector<size_t> offers;  // message sizes
    bool zeroLength;             // terminate full messages
    uint32_t room;
    std::vector<size_t> transfers;  // bytes per completed transfer, in order
    size_t leftPending;             // bytes taken by a last transfer that is still waiting
};

void PrintTo(const InCase &c, std::ostream *os) { *os << c.name; }

class InQueueTest : public ScriptedDeviceTest, public ::testing::WithParamInterface<InCase> {};

TEST_P(InQueueTest, TransfersEndOnShortPacketsOrAFullBuffer) {
    const InCase &c = GetParam();
    size_t fill = 0;
    for (size_t n : c.offers) {
        Bytes message(n);
        for (auto &b : message) b = uint8_t(fill++);
        device.Offer(kBulkIn, message, c.zeroLength);
    }
    std::vector<size_t> done;
    Bytes got;
    size_t waiting = 0;
    for (int guard = 0; guard < 64; ++guard) {
        Reply r = device.TakeIn(kBulkIn, uint32_t(c.room - waiting));
        if (r.answer == Answer::Nak) break;
        ASSERT_EQ(r.answer, Answer::Data);
        got.insert(got.end(), r.data.begin(), r.data.end());
        waiting += r.data.size();
        if (r.ended) {
            done.push_back(waiting);
            waiting = 0;
        }
    }
    EXPECT_EQ(done, c.transfers);
    EXPECT_EQ(waiting, c.leftPending);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i)) << "byte order at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, InQueueTest,
    ::testing::Values(InCase{"short message", {10}, false, 512, {10}, 0},
                      InCase{"split, short tail", {150}, false, 512, {150}, 0},
                      InCase{"buffer fills first", {150}, false, 64, {64, 64, 22}, 0},
                      InCase{"full message waits for more", {128}, false, 512, {}, 128},
                      InCase{"zero-length packet ends it", {128}, true, 512, {128}, 0},
                      InCase{"messages do not merge past a short packet", {10, 20}, false, 512, {10, 20}, 0},
                      InCase{"empty message is a zero-length packet", {0}, false, 512, {0}, 0}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum(uint8_t(ch))) ch = '_';
        return n;
    });

TEST_F(ScriptedDeviceTest, PacketLongerThanTheRoomLeftIsAnOverrun) {
    device.OfferPacket(kBulkIn, Bytes(64, 0xAA));
    Reply r = device.TakeIn(kBulkIn, 10);
    EXPECT_EQ(r.answer, Answer::Fail);
    EXPECT_EQ(r.status, USBD_STATUS_DATA_OVERRUN);
    EXPECT_EQ(r.data, Bytes(10, 0xAA));
    EXPECT_EQ(device.PendingInPackets(kBulkIn), 0u);
}

TEST_F(ScriptedDeviceTest, OfferSignalsTheEndpointAndEmptyQueueNaks) {
    EXPECT_EQ(device.TakeIn(kBulkIn, 64).answer, Answer::Nak);
    device.Offer(kBulkIn, std::string_view("hi"));
    EXPECT_EQ(signalled, std::vector<uint8_t>{kBulkIn});
    device.RemoveListener(listener);
    device.Offer(kBulkIn, std::string_view("again"));
    EXPECT_EQ(signalled.size(), 1u);
    EXPECT_EQ(device.PendingInBytes(kBulkIn), 7u);
}

TEST_F(ScriptedDeviceTest, OutDataIsCapturedPerTransfer) {
    device.OnOutData([this](uint8_t ep, const Bytes &data) { device.Offer(kBulkIn, data); });
    EXPECT_EQ(device.Out(kBulkOut, Raw("abc")).answer, Answer::Ack);
    EXPECT_EQ(device.Out(kBulkOut, Raw("de")).answer, Answer::Ack);
    EXPECT_EQ(device.OutTransfers(kBulkOut), (std::vector<Bytes>{Raw("abc"), Raw("de")}));
    EXPECT_EQ(Text(device.OutBytes(kBulkOut)), "abcde");
    EXPECT_EQ(sim::usb::test::DrainText(device, kBulkIn), "abcde");
    device.ClearOut(kBulkOut);
    EXPECT_TRUE(device.OutBytes(kBulkOut).empty());
}

TEST_F(ScriptedDeviceTest, InjectedStallHaltsUntilClearFeature) {
    Configure();
    device.Offer(kBulkIn, std::string_view("data"));
    device.InjectEndpoint(kBulkIn, Reply::Stall());
    EXPECT_EQ(device.TakeIn(kBulkIn, 64).answer, Answer::Stall);
    EXPECT_EQ(device.TakeIn(kBulkIn, 64).answer, Answer::Stall);  // halted, not counted again
    EXPECT_EQ(device.Control(Request(0x82, USB_REQUEST_GET_STATUS, 0, kBulkIn, 2)).data, (Bytes{1, 0}));
    EXPECT_EQ(device.Control(Request(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, kBulkIn, 0)).answer,
              Answer::Ack);
    EXPECT_FALSE(device.Halted(kBulkIn));
    EXPECT_EQ(Text(device.TakeIn(kBulkIn, 64).data), "data");
}

TEST_F(ScriptedDeviceTest, InjectedFailuresAndSilenceCoverTheNextTransfers) {
    device.InjectEndpoint(kBulkOut, Reply::Fail(USBD_STATUS_DEV_NOT_RESPONDING), 2);
    device.InjectEndpoint(kBulkOut, Reply::NoAnswer());
    std::vector<Answer> answers;
    for (int i = 0; i < 4; ++i) answers.push_back(device.Out(kBulkOut, Raw("x")).answer);
    EXPECT_EQ(answers, (std::vector<Answer>{Answer::Fail, Answer::Fail, Answer::NoAnswer, Answer::Ack}));
    EXPECT_EQ(device.OutTransfers(kBulkOut).size(), 1u);  // only the accepted one
    EXPECT_FALSE(device.Halted(kBulkOut));
    EXPECT_THROW(device.InjectEndpoint(kBulkOut, Reply::Ack()), std::invalid_argument);
}

TEST_F(ScriptedDeviceTest, WaitingInTransferIsSignalledForAFaultOrARelease) {
    EXPECT_EQ(device.TakeIn(kBulkIn, 64).answer, Answer::Nak);
    device.InjectEndpoint(kBulkIn, Reply::Fail(USBD_STATUS_XACT_ERROR));
    ASSERT_EQ(signalled, std::vector<uint8_t>{kBulkIn});
    EXPECT_EQ(device.TakeIn(kBulkIn, 64).status, USBD_STATUS_XACT_ERROR);

    device.Hold(kBulkIn);
    device.Offer(kBulkIn, std::string_view("held"));
    EXPECT_EQ(device.TakeIn(kBulkIn, 64).answer, Answer::Nak);
    signalled.clear();
    device.Release(kBulkIn);
    EXPECT_EQ(signalled, std::vector<uint8_t>{kBulkIn});
    EXPECT_EQ(Text(device.TakeIn(kBulkIn, 64).data), "held");
}

TEST_F(ScriptedDeviceTest, ResetDropsQueuedDataAndHalts) {
    Configure();
    device.Offer(kBulkIn, std::string_view("stale"));
    device.SetHalt(kBulkOut, true);
    device.Reset();
    EXPECT_EQ(device.PendingInPackets(kBulkIn), 0u);
    EXPECT_FALSE(device.Halted(kBulkOut));
    EXPECT_EQ(device.ConfigurationValue(), 0);
}

TEST(SetupPacket, RoundTripsItsWireBytes) {
    const Bytes wire{0xA1, 0x21, 0x34, 0x12, 0x02, 0x00, 0x07, 0x00};
    SetupPacket s = SetupPacket::FromBytes(wire.data());
    EXPECT_EQ(s.wValue, 0x1234);
    EXPECT_EQ(s.wLength, 7);
    EXPECT_TRUE(s.DeviceToHost());
    EXPECT_EQ(s.Type(), BMREQUEST_CLASS);
    EXPECT_EQ(s.Recipient(), BMREQUEST_TO_INTERFACE);
    EXPECT_EQ(s.ToBytes(), wire);
}

}  // namespace
