// The bus device through the simulated PnP manager and USB stack: AddDevice
// and START of tx47bus on the composite handset, its refusals, its
// pass-through requests, and teardown after a failure at every step.
#include <gtest/gtest.h>

#include "sim/registry.h"
#include "companion.h"
#include "testkit/app.h"
#include "tests/bus/support/bus_fixture.h"
#include "usb/descriptor_builder.h"
#include "usb/handset_model.h"

namespace {

using bustest::BusTest;
using sim::usb::Bytes;
using sim::usb::HandsetModel;
using sim::usb::HandsetSettings;

std::shared_ptr<HandsetModel> Handset(HandsetSettings settings = {}) {
    return std::make_shared<HandsetModel>(std::move(settings));
}

// A device whose only interface is an MCPC interface offering no mode: it
// binds, but its configuration gives no function.
std::shared_ptr<sim::usb::ScriptedDevice> WithoutFunctions() {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(sim::usb::DeviceDescriptorBuilder().Ids(0x1234, 0x47B1).Build());
    device->AddConfiguration(sim::usb::ConfigurationBuilder()
                                 .Interface(0, 0, 0x02, 0x88, 0x01)
                                 .CdcHeader()
                                 .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
                                 .Build());
    return device;
}

class BusDeviceTest : public BusTest {
protected:
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }
    std::vector<sim::usb::DeviceModel::ControlRecord> Vendor(const sim::usb::DeviceModel &m, uint8_t type) {
        return m.ControlLogFor(sim::usb::ControlMatch(type));
    }
};

TEST_F(BusDeviceTest, HandsetStartsAfterTheStartRequestAndTheStartCommand) {
    HandsetSettings settings;
    settings.notReadyAnswers = 1;
    auto handset = Handset(settings);
    PresetDword("Scenarios\\Scenario", 1);
    PresetDword("Scenarios\\Scenario_1\\EnableCR6293", 1);
    PresetDword("Scenarios\\Scenario_1\\CR6293_AC_RetryDelayInMs", 200);
    // Vendor request 0x05 to interface 2, two data bytes.
    PresetBinary("Scenarios\\Scenario_1\\DeviceStartCommand", {0x41, 0x05, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0xAA, 0xBB});
    const uint64_t before = machine().Now();
    Plug(handset);
    ASSERT_TRUE(Started()) << std::hex << Problem();

    // Answered ready at the second try, after one wait of the set delay.
    EXPECT_EQ(handset->StartRequests(), 2u);
    auto starts = Vendor(*handset, 0xC0);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].setup.bRequest, 0x11);
    EXPECT_EQ(starts[0].setup.wValue, 2);
    EXPECT_EQ(starts[0].setup.wIndex, 0);
    EXPECT_EQ(starts[0].setup.wLength, 3);
    EXPECT_GE(machine().Now() - before, 200 * sim::kMillisecond);
    auto commands = Vendor(*handset, 0x41);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].setup.bRequest, 0x05);
    EXPECT_EQ(commands[0].setup.wValue, 1);
    EXPECT_EQ(commands[0].setup.wIndex, 2);
    EXPECT_EQ(commands[0].outData, (Bytes{0xAA, 0xBB}));
    // Both come before the configuration is set.
    const auto &log = handset->ControlLog();
    size_t command = 0, configure = 0;
    for (size_t k = 0; k < log.size(); ++k) {
        if (log[k].setup.bmRequestType == 0x41) command = k;
        if (log[k].setup.bmRequestType == 0x00 && log[k].setup.bRequest == 9) configure = k;
    }
    EXPECT_LT(command, configure);
    EXPECT_TRUE(port->Configured());

    VORNBUS_BUS_CONTEXT *context = Context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->EnumerationStatus, STATUS_SUCCESS);
    ASSERT_NE(context->ParentInstanceId, nullptr);
    auto top = bustest::TopLevel(context->Functions);
    // Modem, diagnostic, high speed (each an association of two), and the
    // MCPC interface's three link/mode records with their data copies.
    ASSERT_GE(top.size(), 4u);
    EXPECT_EQ(top[0]->InterfaceNode->bInterfaceNumber, 0u);
    EXPECT_EQ(bustest::Members(top[0]).size(), 1u);
    EXPECT_EQ(top[1]->InterfaceNode->bInterfaceNumber, 2u);
    EXPECT_EQ(top[2]->InterfaceNode->bInterfaceNumber, 4u);
    EXPECT_TRUE(top[3]->IsMcpcPrimary);
    EXPECT_FALSE(top[3]->Disabled);
    EXPECT_EQ(bustest::Members(top[3]).size(), 1u);
    size_t enabled = 0;
    for (auto *f : top) enabled += f->Disabled ? 0 : 1;
    EXPECT_EQ(enabled, 4u);
}

TEST_F(BusDeviceTest, WithoutAScenarioNothingIsSentBeforeTheConfiguration) {
    auto handset = Handset();
    Plug(handset);
    ASSERT_TRUE(Started());
    EXPECT_EQ(handset->StartRequests(), 0u);
    EXPECT_TRUE(Vendor(*handset, 0x41).empty());
}

TEST_F(BusDeviceTest, OldestSystemCannotStartABusDevice) {
    companion().settings.versionCode = 1;
    Plug(Handset());
    EXPECT_FALSE(Started());
    EXPECT_EQ(Problem(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Fdo(), nullptr);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(BusDeviceTest, TestModeStartsADeviceWithoutFunctions) {
    PresetDword("TestMode", 1);
    Plug(WithoutFunctions());
    ASSERT_TRUE(Started());
    EXPECT_EQ(Context()->Functions, nullptr);
    EXPECT_EQ(Context()->EnumerationStatus, STATUS_UNSUCCESSFUL);
}

TEST_F(BusDeviceTest, WithoutTestModeADeviceWithoutFunctionsDoesNotStart) {
    Plug(WithoutFunctions());
    EXPECT_FALSE(Started());
    EXPECT_EQ(Problem(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LiveBlocks(), 0u);
}

// Deleting TestMode ends test mode at the next start.
TEST_F(BusDeviceTest, DeletedTestModeEndsAtTheNextStart) {
    PresetDword("TestMode", 1);
    Plug(WithoutFunctions());
    ASSERT_TRUE(Started());
    machine().Get<sim::Registry>().DeleteValue(DriverKey(), "TestMode");
    pnp->RequestStop(port->Node());
    machine().RunUntilIdle();
    EXPECT_FALSE(Started());
    EXPECT_EQ(LiveBlocks(), 0u);
}

// "FakeMissingInterfaces" is read from the active scenario only.
struct FakeCase {
    const char *name;
    std::vector<std::pair<std::string, uint32_t>> values;
    bool fake;
};

class FakeMissingTest : public BusDeviceTest, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(FakeMissingTest, TakenFromTheActiveScenario) {
    for (const auto &v : GetParam().values) PresetDword(v.first, v.second);
    Plug(Handset());
    ASSERT_TRUE(Started());
    EXPECT_EQ(bool(VORNUSB_ExtensionOf(Fdo())->FakeMissingInterfaces), GetParam().fake);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, FakeMissingTest,
    ::testing::Values(
        FakeCase{"ActiveScenario", {{"Scenarios\\Scenario", 2}, {"Scenarios\\Scenario_2\\FakeMissingInterfaces", 1}}, true},
        FakeCase{"OtherScenario", {{"Scenarios\\Scenario", 2}, {"Scenarios\\Scenario_1\\FakeMissingInterfaces", 1}}, false},
        FakeCase{"NoScenario", {{"Scenarios\\Scenario_0\\FakeMissingInterfaces", 1}}, false},
        FakeCase{"Zero", {{"Scenarios\\Scenario", 0}, {"Scenarios\\Scenario_0\\FakeMissingInterfaces", 0}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The bus device's own wait-wake is left to the children: the value the
// framework acts on (1) is raised to 2 at start.
TEST_F(BusDeviceTest, RemoteWakeRaisedAtStart) {
    PresetDword("AllowRemoteWakeup", 1);
    Plug(Handset());
    ASSERT_TRUE(Started());
    EXPECT_EQ(VORNUSB_ExtensionOf(Fdo())->RemoteWakeEnabled, 2u);
}

// With selective suspend the bus device keeps its idle notification
// pending across requests, judges idleness by the bus's rule, and tracks
// its state for the children.
TEST_F(BusDeviceTest, SelectiveSuspendSetUpForTheBus) {
    PresetDword("EnableSelectiveSuspend", 1);
    Plug(Handset());
    ASSERT_TRUE(Started());
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(Fdo());
    EXPECT_NE(ext->SsConfiguredFlags & VORNBUS_SS_KEEP_IDLE_PENDING, 0u);
    EXPECT_EQ(ext->IsIdle, VORNBUS_IsBusIdle);
    EXPECT_EQ(ext->IdleWorkRoutine, VORNBUS_BusIdleWorker);
    EXPECT_EQ(Context()->BusState, VORNBUS_STATE_STARTED);
}

TEST_F(BusDeviceTest, SecondStartKeepsTheFunctionList) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    VORNBUS_FUNCTION *list = Context()->Functions;
    ASSERT_EQ(pnp->RequestStop(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    ASSERT_TRUE(Started());
    EXPECT_EQ(Context()->Functions, list);
}

TEST_F(BusDeviceTest, QueryRemoveAlwaysSucceeds) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    EXPECT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(Fdo(), nullptr);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(BusDeviceTest, CreateReadAndWriteAreRefused) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    sim::test::App app(machine());
    sim::test::App::Handle handle = 0;
    EXPECT_EQ(app.Open(std::string("\\\\.\\tx47bus1"), &handle), STATUS_INVALID_PARAMETER);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        auto result = app.SendIrp(Fdo(), major, 0);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << "major " << int(major);
    }
}

// Every device-control code, in the table or not, and every internal
// request reach the device below as they were sent.
TEST_F(BusDeviceTest, DeviceControlAndInternalRequestsGoDownUnchanged) {
    Plug(Handset(), true);
    ASSERT_TRUE(Started());
    sim::test::App app(machine());
    const size_t before = SeenBelow().size();
    std::vector<ULONG> codes;
    for (const auto &row : VORNBUS_DeviceControlTable) codes.push_back(row.Code);
    codes.push_back(0x220408 | 0xC000);  // a table code with other access bits
    codes.push_back(0x00224000);         // no row
    for (ULONG code : codes) {
        UCHAR in[4] = {1, 2, 3, 4};
        auto result = app.SendIrp(Fdo(), IRP_MJ_DEVICE_CONTROL, 0, PASSIVE_LEVEL, [&](PIRP irp, PIO_STACK_LOCATION s) {
            s->Parameters.DeviceIoControl.IoControlCode = code;
            s->Parameters.DeviceIoControl.InputBufferLength = sizeof in;
            s->Parameters.DeviceIoControl.OutputBufferLength = 0;
            irp->AssociatedIrp.SystemBuffer = in;
        });
        ASSERT_GT(SeenBelow().size(), before);
        const bustest::Seen &s = SeenBelow().back();
        EXPECT_EQ(s.major, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(s.code, code);
        EXPECT_EQ(s.systemBuffer, in);
        EXPECT_EQ(s.inputLength, sizeof in);
        EXPECT_NE(result.status, STATUS_PENDING);
    }
    URB urb = {};
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    UCHAR value = 0;
    urb.UrbControlGetConfigurationRequest.TransferBuffer = &value;
    urb.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    auto result = app.SendIrp(Fdo(), IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, PASSIVE_LEVEL, [&](PIRP, PIO_STACK_LOCATION s) {
        s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        s->Parameters.Others.Argument1 = &urb;
    });
    const bustest::Seen &s = SeenBelow().back();
    EXPECT_EQ(s.major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(s.code, ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
    EXPECT_EQ(s.argument1, &urb);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(value, 1);  // the device's configuration, answered below
}

TEST(BusIoctlTableTest, SearchIgnoresAccessBitsButNeedsTheFullCode) {
    const auto *rows = VORNBUS_DeviceControlTable;
    for (ULONG k = 1; k < VORNBUS_DEVICE_CONTROL_ROWS; ++k)
        EXPECT_LE(rows[k - 1].Code & ~0xC000u, rows[k].Code & ~0xC000u) << "sorted at " << k;
    EXPECT_NE(VORNBUS_FindIoctlRow(rows, VORNBUS_DEVICE_CONTROL_ROWS, 0x220408), nullptr);
    EXPECT_NE(VORNBUS_FindIoctlRow(rows, VORNBUS_DEVICE_CONTROL_ROWS, 0x0), nullptr);
    EXPECT_NE(VORNBUS_FindIoctlRow(rows, VORNBUS_DEVICE_CONTROL_ROWS, 0x220434), nullptr);
    EXPECT_EQ(VORNBUS_FindIoctlRow(rows, VORNBUS_DEVICE_CONTROL_ROWS, 0x220408 | 0x4000), nullptr);
    EXPECT_EQ(VORNBUS_FindIoctlRow(rows, VORNBUS_DEVICE_CONTROL_ROWS, 0x22042C), nullptr);
}

// A failure at every allocation of AddDevice (and of the start after it):
// the device is torn down with nothing left behind, and the verifier stays
// clean.
class AddFailureTest : public BusDeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(AddFailureTest, TearsDownCleanly) {
    PresetDword("Scenarios\\Scenario", 1);
    PresetDword("Scenarios\\Scenario_1\\FakeMissingInterfaces", 0);
    const int n = GetParam();
    BeforeAdd([this, n](PDEVICE_OBJECT) { machine().PoolLedger().FailNth(uint64_t(n)); });
    Plug(Handset());
    // Every n of the range hits an allocation of the add or of the start.
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 1u);
    machine().PoolLedger().ClearFaults();
    if (n == 1) {
        EXPECT_EQ(Fdo(), nullptr) << "the add's first allocation failed";
    }
    if (!Started()) {
        EXPECT_EQ(Fdo(), nullptr);
        EXPECT_EQ(LiveBlocks(), 0u);
    }
    Unplug();
    EXPECT_EQ(LiveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryAllocation, AddFailureTest, ::testing::Range(1, 41));

}  // namespace
