// The modem's init hook: the byte-padding negotiation against the modem
// model, the descriptor walks of the probe, the settings it keeps, and what
// a return to D0 while open repeats.
#include <optional>
#include <string>

#include "serial/acm/acm_requests.h"
#include "serial/dispatch/serial_dispatch.h"
#include "serial/state/serial_layer_routines.h"
#include "tests/serial/modem/modem_fixture.h"

namespace modemtest {
namespace {

// The two vendor request codes looked for in the control log. They are literals, so a driver that
// sends other codes fails the comparisons here.
constexpr uint8_t kProbe = 0xFE, kTrailer = 0x81;

// One row gives the stored settings and the device's side of the negotiation, then the outcome
// expected after the start.
struct NegotiationCase {
    const char *name;
    std::vector<Value> values;
    bool mdlm;                // the model carries the padding MDLM
    Bytes detail;             // detail bytes 4 and 5
    Bytes probeAnswer;        // empty: stalled
    std::optional<uint8_t> trailerAnswer;
    std::vector<uint8_t> requests;  // vendor requests at start
    ULONG paddingOn;
    UCHAR trailerMode;
};

class NegotiationTest : public ModemTest, public ::testing::WithParamInterface<NegotiationCase> {};

// The model is plugged by hand instead of through Start, because the negotiation runs while the
// device starts and the log has to be read from its first entry. The settings must be complete
// before the model is constructed from them.
TEST_P(NegotiationTest, AtStart) {
    const NegotiationCase &c = GetParam();
    if (c.mdlm) modemSettings.mdlmGuid = PaddingGuid();
    modemSettings.mdlmDetail = c.detail;
    modemSettings.paddingProbeAnswer = c.probeAnswer;
    modemSettings.rxTrailerAnswer = c.trailerAnswer;
    modem = std::make_shared<sim::usb::CdcAcmModel>(modemSettings);
    PlugModel(modem, c.values);
    ASSERT_TRUE(Started());
    std::vector<uint8_t> vendor;
    for (const Record &r : modem->ControlLog())
        if (r.setup.Type() == BMREQUEST_VENDOR) vendor.push_back(r.setup.bRequest);
    EXPECT_EQ(vendor, c.requests);
    EXPECT_EQ(Serial()->PaddingOn, c.paddingOn);
    EXPECT_EQ(Serial()->PaddingBuffer != nullptr, c.paddingOn != 0) << "the buffer exists exactly while padding is on";
    if (c.paddingOn) {
        EXPECT_EQ(Serial()->PadByte, 0xFF);
    }
    EXPECT_EQ(Serial()->RxTrailerState, c.trailerMode);
    // The driver's state and the device must agree: in trailer_answer_0 the device answers 0, so
    // RxTrailerState ends at 0 and the model has the trailer off.
    EXPECT_EQ(modem->RxTrailerOn(), c.trailerMode == 1);
    for (const Record &r : modem->ControlLog()) {
        if (r.setup.Type() != BMREQUEST_VENDOR) continue;
        // 0xC0 is 1 10 00000 in bits: device to host, vendor type, recipient device.
        EXPECT_EQ(r.setup.bmRequestType, 0xC0) << "IN, vendor, to the device";
        if (r.setup.bRequest == kProbe) {
            EXPECT_EQ(r.setup.wLength, 4);
        }
        if (r.setup.bRequest == kTrailer) {
            EXPECT_EQ(r.setup.wValue, 1);
            EXPECT_EQ(r.setup.wIndex, modemSettings.commInterface);
            EXPECT_EQ(r.setup.wLength, 1);
        }
    }
}

const Bytes kBtst = {'B', 'T', 'S', 'T'};

// The rows pin down two decisions. The probe is sent when both detail bytes have 0x01 set, the
// trailer request when the second has 0x10 set or EnableBytePaddingFeature is 1. So {0x01, 0x01}
// gives the probe alone, {0x01, 0x10} the trailer alone and {0x01, 0x11} both. Without the trailer
// bit, a value of 0 acts like an absent one. A failed probe does not hold back the trailer
// request, while DisableCR1010 or a missing MDLM suppresses both.
INSTANTIATE_TEST_SUITE_P(
    Table, NegotiationTest,
    ::testing::Values(
        NegotiationCase{"padding_disabled", {Dword("DisableCR1010", 1)}, true, {0x01, 0x11}, kBtst, 1, {}, 0, 0},
        NegotiationCase{"padding_and_trailer", {}, true, {0x01, 0x11}, kBtst, 1, {kProbe, kTrailer}, 1, 1},
        NegotiationCase{"wrong_probe_answer", {}, true, {0x01, 0x11}, {'B', 'T', 'S', 'X'}, 1, {kProbe, kTrailer}, 0, 1},
        NegotiationCase{"probe_stalled", {}, true, {0x01, 0x11}, {}, 1, {kProbe, kTrailer}, 0, 1},
        NegotiationCase{"trailer_answer_0", {}, true, {0x01, 0x11}, kBtst, 0, {kProbe, kTrailer}, 1, 0},
        NegotiationCase{"trailer_stalled", {}, true, {0x01, 0x11}, kBtst, std::nullopt, {kProbe, kTrailer}, 1, 0},
        NegotiationCase{"no_trailer_bit_value_absent", {}, true, {0x01, 0x01}, kBtst, 1, {kProbe}, 1, 0},
        NegotiationCase{"no_trailer_bit_value_set", {Dword("EnableBytePaddingFeature", 1)}, true, {0x01, 0x01}, kBtst, 1,
                        {kProbe, kTrailer}, 1, 1},
        NegotiationCase{"no_trailer_bit_value_0", {Dword("EnableBytePaddingFeature", 0)}, true, {0x01, 0x01}, kBtst, 1,
                        {kProbe}, 1, 0},
        // The trailer alone can be asked for; padding still needs its bits.
        NegotiationCase{"not_capable_value_set", {Dword("EnableBytePaddingFeature", 1)}, true, {0x00, 0x11}, kBtst, 1,
                        {kTrailer}, 0, 1},
        NegotiationCase{"no_padding_bit", {}, true, {0x01, 0x10}, kBtst, 1, {kTrailer}, 0, 1},
        NegotiationCase{"no_mdlm", {}, false, {0x01, 0x11}, kBtst, 1, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the probe's descriptor walk ----

Bytes Mdlm(const std::array<uint8_t, 16> &guid) {
    // The body starts at descriptor offset 2: subtype, two version bytes holding 1.00 with the low
    // byte first, then the identifier. That is 3 + 16 = 19 bytes, and bLength and the type byte in
    // front bring the descriptor to 21.
    Bytes body{USB_CDC_FD_MDLM, 0x00, 0x01};
    body.insert(body.end(), guid.begin(), guid.end());
    return body;
}

struct WalkCase {
    const char *name;
    std::function<void(ConfigurationBuilder &)> extras;
    bool probed;  // the 0xFE request was sent
};

class ProbeWalkTest : public ModemTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(ProbeWalkTest, DecidesWhetherToProbe) {
    Start({}, false, Configuration(GetParam().extras));
    ASSERT_TRUE(Started());
    bool probed = false;
    // The probe was sent before Start set its mark, so CodesSince would miss it; the whole log is
    // searched.
    for (const Record &r : modem->ControlLog())
        if (r.setup.Type() == BMREQUEST_VENDOR && r.setup.bRequest == kProbe) probed = true;
    EXPECT_EQ(probed, GetParam().probed);
    EXPECT_EQ(Serial()->PaddingOn, GetParam().probed ? 1u : 0u);
}

// The detail counts when it has type 0, is long enough to hold bytes 4 and 5, and follows the
// padding MDLM with no other MDLM between. A detail of another type is stepped over, while a
// second MDLM ends the search.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeWalkTest,
    ::testing::Values(
        WalkCase{"well_formed",
                 [](ConfigurationBuilder &b) { b.CdcMdlm(PaddingGuid()).CdcMdlmDetail(0, {0x01, 0x11}); }, true},
        WalkCase{"other_guid",
                 [](ConfigurationBuilder &b) {
                     std::array<uint8_t, 16> other = PaddingGuid();
                     // Changing one bit of the last byte catches a comparison that stops short of
                     // all 16.
                     other[15] ^= 1;
                     b.CdcMdlm(other).CdcMdlmDetail(0, {0x01, 0x11});
                 },
                 false},
        // bLength 20 cannot hold the 16 identifier bytes at offset 5.
        WalkCase{"mdlm_too_short",
                 [](ConfigurationBuilder &b) {
                     Bytes body = Mdlm(PaddingGuid());
                     body.pop_back();
                     b.ClassSpecific(USB_CDC_CS_INTERFACE, body).CdcMdlmDetail(0, {0x01, 0x11});
                 },
                 false},
        // The walk follows bLength: a detail inside the MDLM's length is none.
        WalkCase{"detail_inside_the_mdlm_length",
                 [](ConfigurationBuilder &b) {
                     // The MDLM claims 21 + 6 = 27 bytes, its own 21 and the 6 of the detail
                     // behind it (four header bytes and two of data). A step of 27 lands past the
                     // detail, so none is found.
                     b.ClassSpecific(USB_CDC_CS_INTERFACE, Mdlm(PaddingGuid()))
                         .OverrideLength(21 + 6)
                         .CdcMdlmDetail(0, {0x01, 0x11});
                 },
                 false},
        WalkCase{"detail_too_short",
                 [](ConfigurationBuilder &b) { b.CdcMdlm(PaddingGuid()).CdcMdlmDetail(0, {0x01}); }, false},
        WalkCase{"detail_of_another_type_first",
                 [](ConfigurationBuilder &b) {
                     // The type 1 detail carries zeros. Taking it for the capabilities would
                     // suppress the probe, so the expected probe shows that it was skipped.
                     b.CdcMdlm(PaddingGuid()).CdcMdlmDetail(1, {0x00, 0x00}).CdcMdlmDetail(0, {0x01, 0x11});
                 },
                 true},
        WalkCase{"another_mdlm_before_the_detail",
                 [](ConfigurationBuilder &b) {
                     std::array<uint8_t, 16> other{};
                     b.CdcMdlm(PaddingGuid()).CdcMdlm(other).CdcMdlmDetail(0, {0x01, 0x11});
                 },
                 false},
        WalkCase{"no_detail", [](ConfigurationBuilder &b) { b.CdcMdlm(PaddingGuid()); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A detail descriptor in the next interface belongs to that interface.
TEST_F(ModemTest, ProbeStopsAtTheNextInterface) {
    const sim::usb::CdcAcmSettings &s = modemSettings;
    Start({}, false,
          Configuration([](ConfigurationBuilder &b) { b.CdcMdlm(PaddingGuid()); },
                        [&](ConfigurationBuilder &b) {
                            // This callback replaces the default data interface, so it has to
                            // supply the bulk endpoints as well; the detail sits between the
                            // interface descriptor and them.
                            b.Interface(s.dataInterface, 0, USB_CDC_CLASS_DATA, 0, 0)
                                .CdcMdlmDetail(0, {0x01, 0x11})
                                .Endpoint(s.bulkIn, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket)
                                .Endpoint(s.bulkOut, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket);
                        }));
    EXPECT_TRUE(CodesSince(BMREQUEST_VENDOR).empty());
    // The check above begins at Start's mark. This one covers the log from its beginning, where a
    // probe during the start would show.
    for (const Record &r : modem->ControlLog()) EXPECT_NE(r.setup.Type(), BMREQUEST_VENDOR);
    EXPECT_EQ(Serial()->PaddingOn, 0u);
}

// ---- settings and line words ----

TEST_F(ModemTest, InitKeepsTheModemSettingsAndRaisesCtsAndDsr) {
    Start({Dword("EnableCR1146", 1), Dword("EnableAtCmdFilter", 1), Dword("AtCmdTimeOutInMs", 750),
           Dword("EnableCR1147", 1)},
          false);
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(s->EnableCR1146, 1u);
    EXPECT_EQ(s->EnableAtCmdFilter, 1u);
    EXPECT_EQ(s->AtCmdTimeOutInMs, 750u);
    EXPECT_EQ(s->EnableCR1147, 1u);
    EXPECT_EQ(s->ModemStatus & (VORNMODEM_MSR_CTS | VORNMODEM_MSR_DSR), VORNMODEM_MSR_CTS | VORNMODEM_MSR_DSR);
    ASSERT_NE(s->PortIdentity, nullptr);
    // The braced GUID has 38 characters and ":DATA" 5, which makes 43; the terminating zero is
    // counted, so 44. The IOCTL below reports the same count.
    EXPECT_EQ(s->PortIdentityLength, 44u);
    EXPECT_EQ(std::string((const char *)s->PortIdentity), "{2E7C41B9-A56D-4F30-8C1E-97D3B6A5F028}:DATA");
    handle = Open();
    char identity[64] = {};
    const sim::IoResult r = Ioctl(VORNMODEM_IOCTL_PORT_IDENTITY, nullptr, 0, identity, sizeof identity);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 44u);
    EXPECT_STREQ(identity, "{2E7C41B9-A56D-4F30-8C1E-97D3B6A5F028}:DATA");
    // The notification sink is the modem's and the reader runs from init.
    ASSERT_NE(Function(), nullptr);
    EXPECT_NE(Function()->NotificationSink, nullptr);
    EXPECT_EQ(Function()->NotificationSink->SerialState, VORNMODEM_AcmSerialState);
    // Still 1 after the open above: without EnableOpenCloseNotificationControl an open does not
    // start the reader a second time.
    EXPECT_EQ(Function()->StartCount, 1);
}

struct IdleCase {
    const char *name;
    uint8_t capabilities;
    ULONG setting;
    ULONG kept;
    std::vector<uint8_t> requests;  // class requests of the init hook
};

class IdleMarkingTest : public ModemTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleMarkingTest, AtStart) {
    const IdleCase &c = GetParam();
    modemSettings.acmCapabilities = c.capabilities;
    modem = std::make_shared<sim::usb::CdcAcmModel>(modemSettings);
    PlugModel(modem, {Dword("EnableSetClearFeatureIdle", c.setting)});
    ASSERT_TRUE(Started());
    EXPECT_EQ(Serial()->EnableSetClearFeatureIdle, c.kept);
    std::vector<uint8_t> codes;
    for (const Record &r : modem->ControlLog())
        if (r.setup.Type() == BMREQUEST_CLASS) codes.push_back(r.setup.bRequest);
    EXPECT_EQ(codes, c.requests);
    if (c.kept) {
        // 0x0003 is the idle bit together with the data-multiplexed bit; a later first open clears
        // the idle bit and leaves the other.
        EXPECT_EQ(modem->CommFeature(USB_CDC_FEATURE_ABSTRACT_STATE), 0x0003);
    }
}

// In the row named on, the feature is cleared, read and then written with the idle bit, in that
// order. Both a device without the capability and a setting of 0 lead to no class request at all.
INSTANTIATE_TEST_SUITE_P(
    Table, IdleMarkingTest,
    ::testing::Values(IdleCase{"on", USB_CDC_ACM_CAP_COMM_FEATURE | USB_CDC_ACM_CAP_LINE, 1, 1,
                               {USB_CDC_REQUEST_CLEAR_COMM_FEATURE, USB_CDC_REQUEST_GET_COMM_FEATURE,
                                USB_CDC_REQUEST_SET_COMM_FEATURE}},
                      IdleCase{"not_advertised", USB_CDC_ACM_CAP_LINE, 1, 0, {}},
                      IdleCase{"off", USB_CDC_ACM_CAP_COMM_FEATURE | USB_CDC_ACM_CAP_LINE, 0, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- return to D0 ----

TEST_F(ModemTest, ReturnToD0WhileOpenOnlyBringsBackTheNotifications) {
    modemSettings.mdlmGuid = PaddingGuid();
    // Bit 1: a power-down with the port open counts as powered down while open.
    Start({Dword("EnableSetClearFeatureIdle", 1), Dword("EnableCloseProcessingHeuristics", 2)});
    // With padding off, the absence of a negotiation after the wake would prove nothing.
    ASSERT_EQ(Serial()->PaddingOn, 1u);
    const PUCHAR buffer = Serial()->PaddingBuffer;
    // SleepAndWake marks the log while the device sleeps, so the checks that follow cover the
    // requests of the wake alone.
    SleepAndWake();
    EXPECT_TRUE(CodesSince(BMREQUEST_VENDOR).empty()) << "no padding negotiation";
    // Nothing of the init hook reaches the device, and the kept lines are not sent again.
    EXPECT_TRUE(CodesSince(BMREQUEST_CLASS).empty());
    EXPECT_EQ(Serial()->PaddingOn, 1u);
    EXPECT_EQ(Serial()->PaddingBuffer, buffer);
    EXPECT_TRUE(modem->PaddingOn());
    ASSERT_NE(Function(), nullptr);
    EXPECT_EQ(Function()->StartCount, 1);
    // The notification reader runs again: a SERIAL_STATE reaches the lines.
    modem->NotifySerialState(USB_CDC_SERIAL_STATE_DCD | USB_CDC_SERIAL_STATE_DSR);
    machine().RunFor(50);
    EXPECT_TRUE(Serial()->ModemStatus & VORNMODEM_MSR_DCD);
}

// A stored removal wait keeps its pending flag through a full init; only a
// flag without a stored request is cleared.
TEST_F(ModemTest, InitKeepsTheFlagOfAStoredRemovalWait) {
    Start({Dword("EnableCR1146", 1)});
    ULONG value = 0;
    // The wait is issued asynchronously because it stays pending. value is its output buffer and
    // must live until the unplug completes the request.
    sim::test::App::Request first =
        app->DeviceIoControlAsync(handle, VORNMODEM_IOCTL_WAIT_FOR_REMOVAL, nullptr, 0, &value, sizeof value);
    machine().RunUntilIdle();
    ASSERT_FALSE(app->Done(first));
    ASSERT_EQ(VORNMODEM_InitPort(fdo), STATUS_SUCCESS);
    EXPECT_TRUE(Serial()->RemovalWaitPending);
    ULONG second = 0;
    EXPECT_EQ(Ioctl(VORNMODEM_IOCTL_WAIT_FOR_REMOVAL, nullptr, 0, &second, sizeof second).status, STATUS_CANCELLED)
        << "one wait at a time";
    EXPECT_FALSE(app->Done(first));
    usb->Unplug(port);
    machine().RunUntilIdle();
    ASSERT_TRUE(app->Done(first));
    EXPECT_EQ(app->Result(first).status, STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
}

TEST_F(ModemTest, InitClearsAStaleRemovalWaitFlag) {
    Start({Dword("EnableCR1146", 1)}, false);
    // Set by hand with no request behind it, the state init has to tell from a stored wait.
    Serial()->RemovalWaitPending = TRUE;
    ASSERT_EQ(VORNMODEM_InitPort(fdo), STATUS_SUCCESS);
    EXPECT_FALSE(Serial()->RemovalWaitPending);
    // The init above started the notifications once more.
    VORNCDC_StopNotificationProcessingExGen(Function());
}

// Padding is on only after the device confirmed it; without a function
// object nothing is negotiated and the padded format has no buffer to use.
TEST_F(ModemTest, InitWithoutAFunctionObjectLeavesPaddingOff) {
    Start({}, false);
    // The checks in between are EXPECT and not ASSERT: a failed one still reaches the line that
    // puts the pointer back, so the teardown finds the function object again.
    PVOID function = ext->ClassInstance;
    ext->ClassInstance = nullptr;
    EXPECT_EQ(VORNMODEM_InitPort(fdo), STATUS_SUCCESS);
    EXPECT_EQ(Serial()->PaddingOn, 0u);
    EXPECT_EQ(Serial()->PaddingBuffer, nullptr);
    ext->ClassInstance = function;
}

}  // namespace
}  // namespace modemtest
