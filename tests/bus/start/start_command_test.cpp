// The start commands: setup packets as request blocks, the stored start
// command and what is refused, and the start request's tries and waits.
#include <gtest/gtest.h>

#include <optional>

#include "sim/machine.h"
#include "tests/bus/support/bus_fixture.h"
#include "usb/handset_model.h"

namespace {

using bustest::BusTest;
using sim::usb::Bytes;
using sim::usb::HandsetModel;
using sim::usb::HandsetSettings;

// ---- setup packet to request block ----

struct SetupCase {
    const char *name;
    Bytes setup;
    // The URB function code expected in the header.
    std::optional<USHORT> function;  // empty: refused
};

class SetupToUrbTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupToUrbTest, MapsOrRefuses) {
    const SetupCase &c = GetParam();
    URB urb = {};
    UCHAR data[4] = {};
    NTSTATUS status = VORNBUS_SetupToUrbFunction(nullptr, &urb, c.setup.data(), data, sizeof data);
    // For a refused packet only the status is checked; what the URB then holds is left open.
    if (!c.function) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Function, *c.function);
    // The same header length is expected for every accepted packet, whichever request form was
    // filled in.
    EXPECT_EQ(urb.UrbHeader.Length, 136);
}

// Marks a refusal in the add calls below, which turn it into an empty optional. It must differ
// from every function code expected here.
const USHORT kNone = 0xFFFF;
std::vector<SetupCase> SetupCases() {
    std::vector<SetupCase> cases;
    auto add = [&](const char *name, Bytes setup, USHORT function) {
        cases.push_back({name, std::move(setup), function == kNone ? std::nullopt : std::optional<USHORT>(function)});
    };
    // These arrays are indexed by the recipient in the low bits of bmRequestType: 0 device, 1
    // interface, 2 endpoint, 3 other. The codes are spelled out because "other" does not follow on
    // from the first three: class requests go 0x1A, 0x1B, 0x1C and then 0x1F.
    const USHORT klass[4] = {0x1A, 0x1B, 0x1C, 0x1F}, vendor[4] = {0x17, 0x18, 0x19, 0x20};
    const USHORT status[4] = {0x13, 0x14, 0x15, 0x21}, clear[4] = {0x10, 0x11, 0x12, 0x22},
                 set[4] = {0x0D, 0x0E, 0x0F, 0x23};
    static const char *const classNames[4] = {"ClassDevice", "ClassInterface", "ClassEndpoint", "ClassOther"};
    static const char *const vendorNames[4] = {"VendorDevice", "VendorInterface", "VendorEndpoint", "VendorOther"};
    static const char *const statusNames[4] = {"GetStatusDevice", "GetStatusInterface", "GetStatusEndpoint",
                                               "GetStatusOther"};
    static const char *const clearNames[4] = {"ClearFeatureDevice", "ClearFeatureInterface", "ClearFeatureEndpoint",
                                              "ClearFeatureOther"};
    static const char *const setNames[4] = {"SetFeatureDevice", "SetFeatureInterface", "SetFeatureEndpoint",
                                            "SetFeatureOther"};
    // r is merged into the request type. With r = 1 the class packet starts with 0x21 and must map
    // to klass[1], 0x1B, while the clear-feature packet starts with plain 0x01 and must map to
    // clear[1], 0x11.
    for (UCHAR r = 0; r < 4; ++r) {
        add(classNames[r], {UCHAR(0x20 | r), 1, 0, 0, 0, 0, 0, 0}, klass[r]);
        add(vendorNames[r], {UCHAR(0xC0 | r), 1, 0, 0, 0, 0, 4, 0}, vendor[r]);
        add(statusNames[r], {UCHAR(0x80 | r), 0, 0, 0, 0, 0, 2, 0}, status[r]);
        add(clearNames[r], {r, 1, 0, 0, 0, 0, 0, 0}, clear[r]);
        add(setNames[r], {r, 3, 0, 0, 0, 0, 0, 0}, set[r]);
    }
    add("GetDescriptor", {0x80, 6, 0, 1, 0, 0, 4, 0}, 0x0B);
    add("SetDescriptor", {0x00, 7, 0, 1, 0, 0, 4, 0}, 0x0C);
    add("GetConfiguration", {0x80, 8, 0, 0, 0, 0, 1, 0}, 0x26);
    add("GetInterface", {0x81, 10, 0, 0, 1, 0, 1, 0}, 0x27);
    add("ReservedType", {0x60, 1, 0, 0, 0, 0, 0, 0}, kNone);
    // 0x44 is a vendor request with recipient 4, just past the four that have a function code.
    add("RecipientAboveThree", {0x44, 1, 0, 0, 0, 0, 0, 0}, kNone);
    add("StandardSetAddress", {0x00, 5, 1, 0, 0, 0, 0, 0}, kNone);
    add("StandardSetConfiguration", {0x00, 9, 1, 0, 0, 0, 0, 0}, kNone);
    // Request 6 is accepted above with 0x80; here only the recipient differs, and that is enough
    // for a refusal.
    add("GetDescriptorFromInterface", {0x81, 6, 0, 0x22, 0, 0, 4, 0}, kNone);
    add("SetDescriptorToEndpoint", {0x02, 7, 0, 1, 0, 0, 4, 0}, kNone);
    // The accepted GetConfiguration packet without its direction bit: 0x00 in place of 0x80.
    add("GetConfigurationOut", {0x00, 8, 0, 0, 0, 0, 1, 0}, kNone);
    add("GetInterfaceOut", {0x01, 10, 0, 0, 0, 0, 1, 0}, kNone);
    add("GetInterfaceToDevice", {0x80, 10, 0, 0, 0, 0, 1, 0}, kNone);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Packets, SetupToUrbTest, ::testing::ValuesIn(SetupCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Checks where each setup byte lands. Most multi-byte fields use two different bytes, so a swapped
// byte order would show: 0x34, 0x12 must read as 0x1234.
TEST(SetupToUrbFieldsTest, FieldsOfEachForm) {
    UCHAR data[8] = {};
    {
        URB urb = {};
        const UCHAR setup[8] = {0xC1, 0x22, 0x34, 0x12, 0x78, 0x56, 8, 0};
        ASSERT_EQ(VORNBUS_SetupToUrbFunction(nullptr, &urb, setup, data, 8), STATUS_SUCCESS);
        const auto &r = urb.UrbControlVendorClassRequest;
        // The direction comes from the top bit of the request type, which is set in 0xC1.
        EXPECT_EQ(r.TransferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN));
        EXPECT_EQ(r.RequestTypeReservedBits, 0xC1);
        EXPECT_EQ(r.Request, 0x22);
        EXPECT_EQ(r.Value, 0x1234);
        EXPECT_EQ(r.Index, 0x5678);
        EXPECT_EQ(r.TransferBuffer, data);
        EXPECT_EQ(r.TransferBufferLength, 8u);
    }
    {
        // SET_FEATURE to an endpoint: selector and index.
        URB urb = {};
        const UCHAR setup[8] = {0x02, 3, 0x00, 0x00, 0x81, 0x00, 0, 0};
        // With no data stage, a null buffer of length 0 is accepted.
        ASSERT_EQ(VORNBUS_SetupToUrbFunction(nullptr, &urb, setup, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT);
        EXPECT_EQ(urb.UrbControlFeatureRequest.FeatureSelector, 0);
        EXPECT_EQ(urb.UrbControlFeatureRequest.Index, 0x81);
    }
    {
        URB urb = {};
        const UCHAR setup[8] = {0x80, 6, 0x02, 0x03, 0x09, 0x04, 8, 0};
        ASSERT_EQ(VORNBUS_SetupToUrbFunction(nullptr, &urb, setup, data, 8), STATUS_SUCCESS);
        const auto &r = urb.UrbControlDescriptorRequest;
        // A descriptor request splits wValue: the low byte is the index and the high byte the
        // type. wIndex, bytes 0x09 and 0x04, is the language, 0x0409.
        EXPECT_EQ(r.Index, 0x02);
        EXPECT_EQ(r.DescriptorType, 0x03);
        EXPECT_EQ(r.LanguageId, 0x0409);
        EXPECT_EQ(r.TransferBufferLength, 8u);
    }
    {
        URB urb = {};
        const UCHAR setup[8] = {0x81, 10, 0, 0, 0x05, 0x00, 1, 0};
        ASSERT_EQ(VORNBUS_SetupToUrbFunction(nullptr, &urb, setup, data, 1), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbControlGetInterfaceRequest.Interface, 5);
    }
}

// ---- on the handset ----

class StartCommandTest : public BusTest {
protected:
    // Plug runs the machine until it is idle, so the whole device start is over when this returns.
    // Settings and preset registry values must therefore be in place before the call.
    std::shared_ptr<HandsetModel> PlugHandset(HandsetSettings settings = {}) {
        auto handset = std::make_shared<HandsetModel>(settings);
        Plug(handset);
        EXPECT_TRUE(Started());
        return handset;
    }
    VORNUSB_DEVICE_EXTENSION *Ext() { return VORNUSB_ExtensionOf(Fdo()); }
};

struct CommandCase {
    const char *name;
    Bytes value;
    NTSTATUS status;
    bool sent;
};

class StoredCommandTest : public StartCommandTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(StoredCommandTest, SentOrRefused) {
    const CommandCase &c = GetParam();
    auto handset = PlugHandset();
    // Plugging in may already have logged control requests, so only the growth of the log from
    // here on is judged.
    const size_t before = handset->ControlLog().size();
    // An empty value is passed as a null pointer with length 0, rather than whatever data() gives
    // for an empty vector.
    EXPECT_EQ(VORNBUS_SendDeviceStartCommand(Fdo(), c.value.empty() ? nullptr : c.value.data(), ULONG(c.value.size())),
              c.status);
    const size_t sent = handset->ControlLog().size() - before;
    EXPECT_EQ(sent, c.sent ? 1u : 0u);
    // Without exactly one new entry, back() might be some other request, so the contents are
    // compared only then.
    if (c.sent && sent == 1) {
        const auto &r = handset->ControlLog().back();
        EXPECT_EQ(r.setup.bmRequestType, c.value[0]);
        EXPECT_EQ(r.setup.bRequest, c.value[1]);
        // The stored value is an 8-byte setup packet followed by its data. ClassInterfaceWithData
        // declares a length of 2 and must deliver 0x12, 0x34.
        EXPECT_EQ(r.outData, Bytes(c.value.begin() + 8, c.value.end()));
    }
}

// A command has to run from host to device, hold at least the 8 setup bytes and carry as much data
// as its length field says; LengthNotMatchingTheValue declares 4 but brings 2. The standard
// requests here are well formed, so their different status shows that the type alone rules them
// out.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredCommandTest,
    ::testing::Values(
        CommandCase{"VendorDeviceNoData", {0x40, 0x01, 0, 0, 0, 0, 0, 0}, STATUS_SUCCESS, true},
        CommandCase{"ClassInterfaceWithData", {0x21, 0x20, 0, 0, 0, 0, 2, 0, 0x12, 0x34}, STATUS_SUCCESS, true},
        CommandCase{"DeviceToHost", {0xC0, 0x01, 0, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER, false},
        CommandCase{"LengthNotMatchingTheValue", {0x40, 0x01, 0, 0, 0, 0, 4, 0, 1, 2}, STATUS_INVALID_PARAMETER, false},
        CommandCase{"SevenBytes", {0x40, 0x01, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER, false},
        CommandCase{"Nothing", {}, STATUS_INVALID_PARAMETER, false},
        // Standard requests from the registry are refused outright.
        CommandCase{"StandardSetFeatureToAnEndpoint", {0x02, 3, 0, 0, 0x81, 0, 0, 0}, STATUS_ACCESS_DENIED, false},
        CommandCase{"StandardTestMode", {0x00, 3, 2, 0, 0, 4, 0, 0}, STATUS_ACCESS_DENIED, false},
        CommandCase{"StandardSetDescriptor", {0x00, 7, 0, 1, 0, 0, 1, 0, 0xAA}, STATUS_ACCESS_DENIED, false},
        CommandCase{"ReservedType", {0x60, 1, 0, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Takes the same refused packet through the registry: it is stored under scenario 2 and picked up
// by the driver's own start. PlugHandset also checks that the device starts in spite of it.
TEST_F(StartCommandTest, StoredStandardCommandIsNotSentAtStart) {
    PresetDword("Scenarios\\Scenario", 2);
    PresetBinary("Scenarios\\Scenario_2\\DeviceStartCommand", {0x02, 3, 0, 0, 0x81, 0, 0, 0});
    auto handset = PlugHandset();
    EXPECT_TRUE(handset->ControlLogFor(sim::usb::ControlMatch(0x02, 3)).empty());
}

struct RetryCase {
    const char *name;
    // How many start requests the handset answers as not ready before it reports ready.
    int notReady;
    ULONG delayMs, count;
    size_t requests;
    // The least simulated time the call must take; the test allows less than 50 ms on top.
    uint64_t waitedMs;
};

class StartRequestTest : public StartCommandTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(StartRequestTest, TriesAndWaits) {
    const RetryCase &c = GetParam();
    HandsetSettings settings;
    settings.notReadyAnswers = c.notReady;
    auto handset = PlugHandset(settings);
    const uint64_t before = machine().Now();
    // Success is expected even when the handset never becomes ready: running out of tries is not
    // an error.
    EXPECT_EQ(VORNBUS_SendStartRequest(Ext(), 2, 0, c.delayMs, c.count), STATUS_SUCCESS);
    // This is the handset's total, not a difference, so it also shows that plugging in without
    // scenario values sent no start request.
    EXPECT_EQ(handset->StartRequests(), c.requests);
    // Simulated time, so the long waits cost the test run no real time.
    const uint64_t waited = (machine().Now() - before) / sim::kMillisecond;
    EXPECT_GE(waited, c.waitedMs);
    EXPECT_LT(waited, c.waitedMs + 50);
}

// A wait follows each not-ready answer, the last one included: three failed tries at 1024 ms take
// 3072 ms, while success at the third try has only two waits of 100 ms behind it. A count of 0
// still makes one try. Oversized counts and delays are cut to the driver's maximum.
INSTANTIATE_TEST_SUITE_P(
    Counts, StartRequestTest,
    ::testing::Values(RetryCase{"ReadyAtOnce", 0, 1024, 3, 1, 0},
                      RetryCase{"NeverReadyWithTheDefaults", 1000, 1024, 3, 3, 3 * 1024},
                      RetryCase{"ReadyAtTheThirdTry", 2, 100, 5, 3, 200},
                      RetryCase{"CountZeroIsOneTry", 1000, 100, 0, 1, 100},
                      RetryCase{"CountCapped", 1000, 10, 1000000, VORNBUS_START_REQUEST_MAX_COUNT,
                                10 * VORNBUS_START_REQUEST_MAX_COUNT},
                      RetryCase{"DelayCapped", 1000, 0xFFFFFFFF, 2, 2, 2 * VORNBUS_START_REQUEST_MAX_DELAY_MS}),
    [](const auto &info) { return std::string(info.param.name); });

// The two-byte answer is met twice: once in the driver's own start, which must still succeed, and
// once in a direct call, whose status shows the error.
TEST_F(StartCommandTest, ShortAnswerIsAConfigurationErrorAndTheStartGoesOn) {
    HandsetSettings settings;
    settings.startAnswerLength = 2;
    PresetDword("Scenarios\\Scenario", 1);
    PresetDword("Scenarios\\Scenario_1\\EnableCR6293", 1);
    auto handset = PlugHandset(settings);
    // One request only: the short answer is not retried during the start.
    EXPECT_EQ(handset->StartRequests(), 1u);
    EXPECT_EQ(VORNBUS_SendStartRequest(Ext(), 2, 0, 10, 3), STATUS_DEVICE_CONFIGURATION_ERROR);
}

TEST_F(StartCommandTest, ScenarioValuesReachTheRequest) {
    PresetDword("Scenarios\\Scenario", 3);
    PresetDword("Scenarios\\Scenario_3\\EnableCR6293", 1);
    // Wider than the 16-bit setup field on purpose: only the low half, 0x2345, reaches the wire.
    PresetDword("Scenarios\\Scenario_3\\CR6293_AC_wValue", 0x12345);
    PresetDword("Scenarios\\Scenario_3\\CR6293_AC_wIndex", 7);
    PresetDword("Scenarios\\Scenario_3\\CR6293_AC_RetryCount", 2);
    HandsetSettings settings;
    settings.notReadyAnswers = 1000;
    // Read before plugging in, because the tries and their waits happen during the start.
    const uint64_t before = machine().Now();
    auto handset = PlugHandset(settings);
    auto starts = handset->ControlLogFor(sim::usb::ControlMatch(0xC0, 0x11));
    // The retry count of 2 means two requests in all. An assertion, since the lines below index
    // into the list.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].setup.wValue, 0x2345);
    EXPECT_EQ(starts[0].setup.wIndex, 7);
    // No delay is preset, so the default of 1024 ms applies after each of the two tries. Other
    // start-up work may add time, hence no upper limit.
    EXPECT_GE(machine().Now() - before, 2 * 1024 * sim::kMillisecond);
}

}  // namespace
