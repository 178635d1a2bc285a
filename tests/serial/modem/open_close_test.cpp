// The modem's first-open and last-close hooks, its data interface and pipe
// discovery, and the stop hook.
#include <string>

#include "serial/control/modem_status.h"
#include "tests/serial/modem/modem_fixture.h"

namespace modemtest {
namespace {

// Alternate setting 0 without endpoints, so the interface exists but has no pipes until another
// alternate is selected.
void NoEndpoints(ConfigurationBuilder &b, const sim::usb::CdcAcmSettings &s) {
    b.Interface(s.dataInterface, 0, USB_CDC_CLASS_DATA, 0, 0);
}
void Bulk(ConfigurationBuilder &b, const sim::usb::CdcAcmSettings &s, uint8_t alternate) {
    b.Interface(s.dataInterface, alternate, USB_CDC_CLASS_DATA, 0, 0)
        .Endpoint(s.bulkIn, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket)
        .Endpoint(s.bulkOut, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket);
}

// Data at alternate setting 1, none at 0: the open selects 1, the close 0.
void TwoAlternates(ConfigurationBuilder &b, const sim::usb::CdcAcmSettings &s) {
    NoEndpoints(b, s);
    Bulk(b, s, 1);
}

// A row describes the port's last close or, with sleep set, a power-down while it is open.
// requests lists the class requests expected on the wire, in order.
struct CloseCase {
    const char *name;
    // Bit 0 (value 1) keeps the close from sending class requests; bit 1 (value 2) matters at a
    // power-down with the port open, which then leaves lines and alternate as they are.
    ULONG heuristics;  // EnableCloseProcessingHeuristics
    ULONG idle;        // EnableSetClearFeatureIdle
    bool sleep;        // a power-down while open instead of the close
    std::vector<uint8_t> requests;
    // About the DTR and RTS bits in the driver's ModemControl, which can be cleared without a
    // request to the device, as in bit0_sends_nothing.
    bool linesCleared;
    uint8_t alternate;  // of the data interface afterwards
};

class CloseHeuristicsTest : public ModemTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseHeuristicsTest, LastClose) {
    const CloseCase &c = GetParam();
    Start({Dword("EnableCloseProcessingHeuristics", c.heuristics), Dword("EnableSetClearFeatureIdle", c.idle)}, true,
          Configuration({}, [&](ConfigurationBuilder &b) { TwoAlternates(b, modemSettings); }));
    // The open must have moved from alternate 0 to 1; otherwise an alternate of 0 afterwards would
    // not show that the close put it back.
    ASSERT_EQ(modem->AlternateSetting(modemSettings.dataInterface), 1);
    // Both lines are raised so that there is something to clear. The mark comes after, which keeps
    // these two calls out of the compared requests.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    machine().RunUntilIdle();
    Mark();
    if (c.sleep) {
        ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    } else {
        Close(handle);
        handle = 0;
    }
    machine().RunUntilIdle();
    EXPECT_EQ(CodesSince(BMREQUEST_CLASS), c.requests);
    for (const Record &r : Since(BMREQUEST_CLASS))
        if (r.setup.bRequest == USB_CDC_REQUEST_SET_CONTROL_LINE_STATE) {
            EXPECT_EQ(r.setup.wValue, 0);
        }
    EXPECT_EQ((Serial()->ModemControl & (VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS)) == 0, c.linesCleared);
    EXPECT_EQ(modem->AlternateSetting(modemSettings.dataInterface), c.alternate);
    if (c.sleep) {
        Mark();
        pm->Wake();
        machine().RunUntilIdle();
        // Kept lines stay as they were; cleared ones are not raised again.
        const std::vector<uint8_t> expected =
            c.linesCleared ? std::vector<uint8_t>{USB_CDC_REQUEST_SET_CONTROL_LINE_STATE} : std::vector<uint8_t>{};
        EXPECT_EQ(CodesSince(BMREQUEST_CLASS), expected);
        // In the row power_down the one request carries DTR without RTS; in the row that keeps the
        // lines the list is empty and the loop does nothing.
        for (const Record &r : Since(BMREQUEST_CLASS))
            EXPECT_EQ(r.setup.wValue, USB_CDC_CONTROL_LINE_DTR) << "DTR back, RTS as the word had it";
        // Both power-down rows end at alternate 1: power_down went to 0 and is switched back, the
        // other stayed there.
        EXPECT_EQ(modem->AlternateSetting(modemSettings.dataInterface), 1);
    }
}

// plain_idle adds a read and a write of the comm feature after the lines drop, marking the
// function idle again. bit0_sends_nothing has the same idle setting but expects no class request;
// the lines are still cleared in the driver and the alternate returns to 0, as selecting an
// alternate is a standard request and not in the class list. Bit 1 without a power-down gives the
// result of plain.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseHeuristicsTest,
    ::testing::Values(
        CloseCase{"plain", 0, 0, false, {USB_CDC_REQUEST_SET_CONTROL_LINE_STATE}, true, 0},
        CloseCase{"plain_idle", 0, 1, false,
                  {USB_CDC_REQUEST_SET_CONTROL_LINE_STATE, USB_CDC_REQUEST_GET_COMM_FEATURE,
                   USB_CDC_REQUEST_SET_COMM_FEATURE},
                  true, 0},
        CloseCase{"bit0_sends_nothing", 1, 1, false, {}, true, 0},
        CloseCase{"bit1_without_power_down", 2, 0, false, {USB_CDC_REQUEST_SET_CONTROL_LINE_STATE}, true, 0},
        CloseCase{"power_down", 0, 0, true, {USB_CDC_REQUEST_SET_CONTROL_LINE_STATE}, true, 0},
        CloseCase{"bit1_power_down_keeps_lines", 2, 1, true, {}, false, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// At the first open the application raises the lines itself; the function
// leaves idle, and is marked idle again at the last close.
TEST_F(ModemTest, FirstOpenMarksTheFunctionBusy) {
    Start({Dword("EnableSetClearFeatureIdle", 1)}, false);
    // Init has already marked the function idle, so the change seen after the open is the open's
    // own.
    ASSERT_EQ(modem->CommFeature(USB_CDC_FEATURE_ABSTRACT_STATE), 0x0003);
    handle = Open();
    machine().RunUntilIdle();
    EXPECT_EQ(CodesSince(BMREQUEST_CLASS),
              (std::vector<uint8_t>{USB_CDC_REQUEST_GET_COMM_FEATURE, USB_CDC_REQUEST_SET_COMM_FEATURE}));
    EXPECT_EQ(modem->CommFeature(USB_CDC_FEATURE_ABSTRACT_STATE), USB_CDC_ABSTRACT_STATE_DATA_MULTIPLEXED);
    // Opening sends no SET_CONTROL_LINE_STATE; DTR stays down until the application asks for it.
    EXPECT_FALSE(modem->Dtr());
    Close(handle);
    handle = 0;
    machine().RunUntilIdle();
    EXPECT_EQ(modem->CommFeature(USB_CDC_FEATURE_ABSTRACT_STATE), 0x0003);
}

// A comm-feature failure ends the open hook but not the open.
TEST_F(ModemTest, FailedCommFeatureDoesNotFailTheOpen) {
    Start({Dword("EnableSetClearFeatureIdle", 1)}, false);
    // Injected after Start, so init has already read and written the feature and left 0x0003. 0xA1
    // is device to host, class, interface: the open's read stalls, the write that would follow is
    // not made and the value stays.
    modem->InjectControl(sim::usb::ControlMatch(0xA1, USB_CDC_REQUEST_GET_COMM_FEATURE), sim::usb::Reply::Stall(), -1);
    handle = Open();
    EXPECT_NE(handle, 0u);
    machine().RunUntilIdle();
    EXPECT_EQ(modem->CommFeature(USB_CDC_FEATURE_ABSTRACT_STATE), 0x0003) << "never written";
}

TEST_F(ModemTest, NotificationsFollowOpenAndCloseWhenAskedTo) {
    Start({Dword("EnableOpenCloseNotificationControl", 1)}, false);
    ASSERT_NE(Function(), nullptr);
    // Without this setting init itself starts the reader and the count is already 1 here.
    EXPECT_EQ(Function()->StartCount, 0);
    EXPECT_NE(Function()->NotificationSink, nullptr) << "the sink is installed at init";
    handle = Open();
    EXPECT_EQ(Function()->StartCount, 1);
    Close(handle);
    handle = 0;
    machine().RunUntilIdle();
    EXPECT_EQ(Function()->StartCount, 0);
}

// ---- the data interface ----

struct DataCase {
    const char *name;
    std::function<void(ConfigurationBuilder &, const sim::usb::CdcAcmSettings &)> data;
    bool opens;
    uint8_t alternate;  // selected after the open
};

class DataInterfaceTest : public ModemTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataInterfaceTest, FirstOpen) {
    const DataCase &c = GetParam();
    Start({}, false,
          Configuration({}, [&](ConfigurationBuilder &b) { c.data(b, modemSettings); }));
    sim::test::App::Handle h = 0;
    // The raw open hands back its status, which the rows expecting a failure need.
    const NTSTATUS status = app->Open(DeviceName(), &h, {});
    EXPECT_EQ(NT_SUCCESS(status), c.opens) << std::hex << status;
    if (NT_SUCCESS(status)) {
        handle = h;
        EXPECT_EQ(modem->AlternateSetting(modemSettings.dataInterface), c.alternate);
        EXPECT_NE(Serial()->InPipe, nullptr);
        EXPECT_NE(Serial()->OutPipe, nullptr);
        EXPECT_NE(Serial()->InTransferBuffer, nullptr);
    } else {
        EXPECT_EQ(Serial()->InTransferBuffer, nullptr);
    }
}


// The open takes the first alternate that has bulk endpoints: interrupt_only_alternate_skipped
// passes over 0 (no endpoints) and 1 (interrupt pipes) and selects 2. Without a bulk alternate, or
// with half a pair in it, the open fails.
INSTANTIATE_TEST_SUITE_P(
    Table, DataInterfaceTest,
    ::testing::Values(
        DataCase{"alternate_0", [](ConfigurationBuilder &b, const auto &s) { Bulk(b, s, 0); }, true, 0},
        DataCase{"first_alternate_with_bulk",
                 [](ConfigurationBuilder &b, const auto &s) {
                     NoEndpoints(b, s);
                     Bulk(b, s, 1);
                 },
                 true, 1},
        DataCase{"interrupt_only_alternate_skipped",
                 [](ConfigurationBuilder &b, const auto &s) {
                     NoEndpoints(b, s);
                     b.Interface(s.dataInterface, 1, USB_CDC_CLASS_DATA, 0, 0)
                         .Endpoint(s.bulkIn, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8)
                         .Endpoint(s.bulkOut, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8);
                     Bulk(b, s, 2);
                 },
                 true, 2},
        DataCase{"no_data_endpoints",
                 [](ConfigurationBuilder &b, const auto &s) {
                     NoEndpoints(b, s);
                     b.Interface(s.dataInterface, 1, USB_CDC_CLASS_DATA, 0, 0)
                         .Endpoint(s.bulkIn, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8);
                 },
                 false, 0},
        // Half a pipe pair is no data interface.
        DataCase{"in_pipe_only",
                 [](ConfigurationBuilder &b, const auto &s) {
                     NoEndpoints(b, s);
                     // At alternate 0 a lone bulk IN pipe would already fail the start; at 1 it is
                     // met at the first open.
                     b.Interface(s.dataInterface, 1, USB_CDC_CLASS_DATA, 0, 0)
                         .Endpoint(s.bulkIn, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket);
                 },
                 false, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Discovery at start: a data interface without pipes is fine, half a pair
// fails the start.
TEST_F(ModemTest, StartWithoutDataPipesKeepsTheInterfaceNumber) {
    Start({}, false, Configuration({}, [&](ConfigurationBuilder &b) {
              NoEndpoints(b, modemSettings);
              Bulk(b, modemSettings, 1);
          }));
    EXPECT_EQ(Serial()->DataInterfaceNumber, modemSettings.dataInterface);
    // The bulk pipes exist at alternate 1 alone, which no open has selected yet.
    EXPECT_EQ(Serial()->InPipe, nullptr);
}

TEST_F(ModemTest, StartWithHalfAPipePairFails) {
    // Start asserts that the device started, so a test that expects the opposite plugs the model
    // itself.
    modem = std::make_shared<sim::usb::CdcAcmModel>(modemSettings);
    modem->ReplaceConfiguration(0, Configuration({}, [&](ConfigurationBuilder &b) {
                                    b.Interface(modemSettings.dataInterface, 0, USB_CDC_CLASS_DATA, 0, 0)
                                        .Endpoint(modemSettings.bulkIn, USB_ENDPOINT_TYPE_BULK, 64);
                                }));
    PlugModel(modem);
    EXPECT_FALSE(Started());
}

// ---- stop ----

TEST_F(ModemTest, StopSwitchesPaddingOffOnTheDeviceAndFreesTheBuffer) {
    modemSettings.mdlmGuid = PaddingGuid();
    Start({}, false);
    ASSERT_EQ(Serial()->PaddingOn, 1u);
    ASSERT_TRUE(modem->PaddingOn());
    // A stop and start of the device, as a resource rebalance makes them.
    ASSERT_EQ(pnp->RequestStop(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    // The list starts at the mark set by Start, so the negotiation of the first start is not in
    // it.
    EXPECT_EQ(CodesSince(BMREQUEST_VENDOR),
              (std::vector<uint8_t>{VORNMODEM_VENDOR_PADDING_OFF, VORNMODEM_VENDOR_PADDING_PROBE,
                                    VORNMODEM_VENDOR_RX_TRAILER}))
        << "switched off at stop, negotiated again at start";
    EXPECT_EQ(Serial()->PaddingOn, 1u);
    EXPECT_NE(Serial()->PaddingBuffer, nullptr);
    EXPECT_TRUE(modem->PaddingOn());
    EXPECT_EQ(Serial()->RxTrailerState, 1);
    EXPECT_EQ(Function()->StartCount, 1);
}

// Stop alone: the device is told, the buffer goes, the trailer mode stays.
TEST_F(ModemTest, StopHookFreesTheBufferOnce) {
    modemSettings.mdlmGuid = PaddingGuid();
    Start({}, false);
    // The hook is called directly, so no start follows and the stopped state can be examined.
    VORNMODEM_StopPort(fdo);
    EXPECT_EQ(CodesSince(BMREQUEST_VENDOR), std::vector<uint8_t>{VORNMODEM_VENDOR_PADDING_OFF});
    EXPECT_EQ(Serial()->PaddingOn, 0u);
    EXPECT_EQ(Serial()->PaddingBuffer, nullptr);
    EXPECT_FALSE(modem->PaddingOn());
    EXPECT_EQ(Serial()->RxTrailerState, 1) << "the trailer mode stays";
    EXPECT_EQ(Function()->StartCount, 0);
    // A second stop has nothing to switch off.
    Mark();
    VORNMODEM_StopPort(fdo);
    EXPECT_TRUE(CodesSince(BMREQUEST_VENDOR).empty());
}

// A power-down while open keeps padding and its buffer; a removal before the
// return to D0 still frees it.
TEST_F(ModemTest, RemovalWhilePoweredDownFreesThePaddingBuffer) {
    modemSettings.mdlmGuid = PaddingGuid();
    // With bit 1 set the power-down keeps padding, so a live buffer is left for the removal to
    // free.
    Start({Dword("EnableCloseProcessingHeuristics", 2)});
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine().RunUntilIdle();
    ASSERT_NE(Serial()->PaddingBuffer, nullptr) << "kept over the power-down";
    usb->Unplug(port);
    machine().RunUntilIdle();
    // Closed by hand, because TearDown skips the close once the port is no longer connected.
    Close(handle);
    handle = 0;
    machine().RunUntilIdle();
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// Without the buffer the padded format cannot be sent, so the device is not
// asked to switch to it.
TEST_F(ModemTest, NoPaddingBufferNoProbe) {
    modemSettings.mdlmGuid = PaddingGuid();
    Start({}, false);
    // Stopping first frees the buffer of the initial start, so the init below has to allocate one
    // again.
    VORNMODEM_StopPort(fdo);
    Mark();
    machine().PoolLedger().FailNth(1, VORNUSB_TAG_GENERAL);
    ASSERT_EQ(VORNMODEM_InitPort(fdo), STATUS_SUCCESS);
    // Shows that the injected failure was really hit; the failed allocation does not fail init.
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 1u);
    EXPECT_EQ(CodesSince(BMREQUEST_VENDOR), std::vector<uint8_t>{VORNMODEM_VENDOR_RX_TRAILER});
    EXPECT_EQ(Serial()->PaddingOn, 0u);
    EXPECT_FALSE(modem->PaddingOn());
}

// The modem has no modem-status poll of its own; even with one running, as a
// bridge's would, the last close only waits for the data-IN reader.
TEST_F(ModemTest, CloseDoesNotWaitForAModemStatusPoll) {
    Start();
    ASSERT_EQ(VORNMODEM_StartModemStatusPoll(ext), STATUS_SUCCESS);
    Serial()->PollEnabled = 1;
    machine().RunFor(120);
    // Simulated time, so the limit does not depend on the speed of the host.
    const uint64_t before = machine().Now();
    Close(handle);
    handle = 0;
    EXPECT_LT(machine().Now() - before, 100 * sim::kMillisecond);
    EXPECT_EQ(Serial()->InTransferBuffer, nullptr);
    // The test started the poll and has to stop it too.
    EXPECT_EQ(VORNMODEM_StopModemStatusPoll(fdo), STATUS_SUCCESS);
}

}  // namespace
}  // namespace modemtest
