// The bus's children through the simulated PnP manager: one child per
// enabled function with its identifiers, the function drivers' stand-in
// loading, starting, stopping and going on them; the relations query's
// choices; two bus devices of one driver key; surprise removal with a
// child's handle open, and the orphan it can leave.
#include <gtest/gtest.h>

#include <algorithm>

#include "companion.h"
#include "sim/registry.h"
#include "testkit/app.h"
#include "tests/bus/children/children_support.h"
#include "usb/descriptor_builder.h"
#include "usb/handset_model.h"

namespace {

// "Test" in memory order: the relations list a driver above hands in.
constexpr ULONG kAboveTag = 0x74736554;


using bustest::ChildrenTest;
using bustest::U;
using sim::usb::HandsetModel;
using sim::usb::HandsetSettings;

const std::u16string kModem = u"USB\\Vid_1234&Pid_47b0&Mi_00";
const std::u16string kDiagnostic = u"USB\\Vid_1234&Pid_47b0&Mi_02";
const std::u16string kHighSpeed = u"USB\\Vid_1234&Pid_47b0&Mi_04";
const std::u16string kMcpcMode1 = u"USB\\Vid_1234&Pid_47b0&Mi_06&Link_00&Mode_01";
const std::u16string kMcpcMode2 = u"USB\\Vid_1234&Pid_47b0&Mi_06&Link_00&Mode_02";
const std::u16string kMcpcMode3 = u"USB\\Vid_1234&Pid_47b0&Mi_06&Link_01&Mode_03";

std::shared_ptr<HandsetModel> Handset(HandsetSettings settings = {}) {
    return std::make_shared<HandsetModel>(std::move(settings));
}

std::vector<std::u16string> Sorted(std::vector<std::u16string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ChildPnpTest : public ChildrenTest {
protected:
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }
    void SetUp() override {
        ChildrenTest::SetUp();
        InstallFunctionDriver({kModem, kDiagnostic, kHighSpeed, kMcpcMode1 + u"&Os_NT", kMcpcMode2 + u"&Os_NT",
                               kMcpcMode3 + u"&Os_NT"});
    }
    std::vector<std::u16string> DeviceIds(sim::DevNode *bus = nullptr) const {
        std::vector<std::u16string> ids;
        for (sim::DevNode *c : Children(bus)) ids.push_back(c->deviceId);
        return Sorted(ids);
    }
    PDRIVER_OBJECT BusDriver() const { return pnp->LoadedDriver("tx47bus"); }
    // Every bus device added from now on gets the first one's driver key name.
    void ShareOneDriverKey() {
        BeforeAdd([this](PDEVICE_OBJECT pdo) {
            sim::DevNode *node = pnp->NodeOf(pdo);
            if (firstKey_.empty()) firstKey_ = node->driverKeyName;
            else node->driverKeyName = firstKey_;
        });
    }

private:
    std::string firstKey_;
};

TEST_F(ChildPnpTest, OneChildPerEnabledFunctionWithItsIdentifiersAndItsFunctionDriver) {
    Plug(Handset());
    ASSERT_TRUE(Started()) << std::hex << Problem();
    EXPECT_EQ(DeviceIds(), Sorted({kModem, kDiagnostic, kHighSpeed, kMcpcMode1})) << pnp->Tree();
    sim::DevNode *modem = ChildWithDeviceId(kModem);
    ASSERT_NE(modem, nullptr);
    EXPECT_EQ(modem->instanceId, u"47B00001_00");
    ASSERT_EQ(modem->hardwareIds.size(), 10u);
    EXPECT_EQ(modem->hardwareIds[0], u"USB\\Vid_1234&Pid_47b0&Rev_0100&Mi_00&Os_NT");
    EXPECT_EQ(modem->hardwareIds[9], u"USB\\Vid_1234&Pid_47b0&Class_02");
    EXPECT_EQ(modem->compatibleIds,
              (std::vector<std::u16string>{u"USB\\Class_02&SubClass_02&Prot_01", u"USB\\Class_02&SubClass_02",
                                           u"USB\\Class_02"}));
    // The association's iFunction names the modem.
    EXPECT_EQ(modem->description, u"Handset Modem");
    EXPECT_EQ(modem->location, u"Composite Handset");
    sim::DevNode *mcpc = ChildWithDeviceId(kMcpcMode1);
    ASSERT_NE(mcpc, nullptr);
    EXPECT_EQ(mcpc->hardwareIds,
              (std::vector<std::u16string>{u"USB\\Vid_1234&Pid_47b0&Mi_06&Link_00&Mode_01&Os_NT",
                                           u"USB\\Vid_1234&Pid_47b0&Class_02&SubClass_88&Prot_01&Link_00&Mode_01&Os_NT",
                                           u"USB\\Vid_1234&Pid_47b0&Class_02&SubClass_88&Link_00&Mode_01&Os_NT"}));
    EXPECT_EQ(mcpc->capabilities.Address, 6u);
    EXPECT_EQ(mcpc->capabilities.UINumber, 0xFFFFFFFFu);
    for (sim::DevNode *c : Children()) {
        EXPECT_EQ(c->state, sim::DevNodeState::Started) << bustest::Narrow(c->deviceId);
        EXPECT_EQ(c->service, "tx47fn");
        const auto seen = EventsOf(c->pdo);
        EXPECT_NE(std::find(seen.begin(), seen.end(), IRP_MN_START_DEVICE), seen.end());
    }
    VORNBUS_BUS_CONTEXT *context = Context();
    EXPECT_EQ(context->ChildCount, 4);
    EXPECT_EQ(context->StartedChildren, 4);
    EXPECT_EQ(context->UnstartedChildren, 0);
    EXPECT_EQ(context->FreshChildren, 0);

    // A rebalance of one child: stop and start again, counted once each way.
    ASSERT_EQ(pnp->RequestStop(modem), STATUS_SUCCESS);
    EXPECT_EQ(modem->state, sim::DevNodeState::Started);
    EXPECT_EQ(context->StartedChildren, 4);
    // An orderly removal of one child: its devnode is removed, the PDO stays
    // while the bus reports it.
    ASSERT_EQ(pnp->RequestRemove(modem), STATUS_SUCCESS);
    EXPECT_EQ(modem->state, sim::DevNodeState::Removed);
    EXPECT_EQ(context->ChildCount, 4);
    EXPECT_EQ(context->StartedChildren, 3);
    EXPECT_EQ(context->UnstartedChildren, 1);
    EXPECT_EQ(context->FreshChildren, 1);
    Unplug();
    EXPECT_EQ(LiveBlocks(), 0u);
    EXPECT_EQ(BusDriver(), nullptr) << "unloaded with its last device";
}

// The worked example: interface 2 of 0ABC/1234 rev 0100 on system version 6.
TEST_F(ChildPnpTest, WorkedExampleByteForByte) {
    companion().settings.versionCode = 6;
    HandsetSettings s;
    s.vendorId = 0x0ABC;
    s.productId = 0x1234;
    s.bcdDevice = 0x0100;
    Plug(Handset(s));
    ASSERT_TRUE(Started());
    sim::DevNode *diag = ChildWithDeviceId(u"USB\\Vid_0abc&Pid_1234&Mi_02");
    ASSERT_NE(diag, nullptr) << pnp->Tree();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const std::u16string id = u"USB\\Vid_0abc&Pid_1234&Mi_02";
    EXPECT_EQ(QueryIdRaw(diag, BusQueryDeviceID, id.size() + 2, &status), id + std::u16string(2, u'\0'));
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Its function record's Length counts both NULs.
    VORNBUS_FUNCTION *f = bustest::FunctionOfInterface(Context(), 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->DeviceId.Length, (id.size() + 2) * 2);
    ASSERT_EQ(diag->hardwareIds.size(), 10u);
    EXPECT_EQ(diag->hardwareIds[0], u"USB\\Vid_0abc&Pid_1234&Rev_0100&Mi_02&Os_NT");
    // Ten entries, a NUL after each and one more.
    size_t chars = 1;
    for (const auto &h : diag->hardwareIds) chars += h.size() + 1;
    const std::u16string raw = QueryIdRaw(diag, BusQueryHardwareIDs, chars, &status);
    EXPECT_EQ(raw.substr(raw.size() - 2), std::u16string(2, u'\0'));
    EXPECT_EQ(f->HardwareIds.Length, chars * 2);
}

TEST_F(ChildPnpTest, CreateOnChildFailsAndDeviceControlReachesTheUsbStack) {
    Plug(Handset(), true);
    ASSERT_TRUE(Started());
    sim::DevNode *modem = ChildWithDeviceId(kModem);
    ASSERT_NE(modem, nullptr);
    sim::test::App app(machine());
    EXPECT_EQ(app.SendIrp(modem->pdo, IRP_MJ_CREATE, 0).status, STATUS_INVALID_PARAMETER);
    const ULONG code = CTL_CODE(FILE_DEVICE_USB, 258, METHOD_BUFFERED, FILE_ANY_ACCESS);
    app.SendIrp(modem->pdo, IRP_MJ_DEVICE_CONTROL, 0, PASSIVE_LEVEL,
                [&](PIRP, PIO_STACK_LOCATION sl) { sl->Parameters.DeviceIoControl.IoControlCode = code; });
    bool seen = false;
    for (const auto &s : SeenBelow()) seen = seen || (s.major == IRP_MJ_DEVICE_CONTROL && s.code == code);
    EXPECT_TRUE(seen);
}

// Which children the relations query reports, by the bus's settings.
struct RelationsCase {
    const char *name;
    uint32_t policy;
    uint32_t testMode;
    bool sharedKey;  // a second bus device with the same driver key name is there first
    bool failIds;    // a template that cannot be expanded
    size_t children;
};

class RelationsTest : public ChildPnpTest, public ::testing::WithParamInterface<RelationsCase> {};

TEST_P(RelationsTest, ReportsChildren) {
    const RelationsCase &c = GetParam();
    PresetDword("MultipleInstancePolicy", c.policy);
    PresetDword("TestMode", c.testMode);
    if (c.failIds) PresetString("Scenarios\\Scenario_0\\ifc_00\\HardwareId", "USB\\$NOPE$,");
    if (c.sharedKey) {
        ShareOneDriverKey();
        HandsetSettings other;
        other.serialNumber = "OTHER";
        Plug(Handset(other));
    }
    sim::usb::UsbPort *first = port;
    Plug(Handset());
    if (c.testMode == 1 || !c.failIds) {
        ASSERT_TRUE(Started()) << std::hex << Problem();
    }
    EXPECT_EQ(Children().size(), c.children) << pnp->Tree();
    if (c.sharedKey) {
        usb->Unplug(first);
        machine().RunUntilIdle();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelationsTest,
    ::testing::Values(RelationsCase{"PolicyZeroAlone", 0, 0, false, false, 4},
                      RelationsCase{"PolicyZeroNotAlone", 0, 0, true, false, 0},
                      RelationsCase{"PolicyOneNotAlone", 1, 0, true, false, 4},
                      RelationsCase{"TestMode", 0, 1, false, false, 0},
                      RelationsCase{"FailedEnumeration", 0, 0, false, true, 0},
                      RelationsCase{"FailedEnumerationInTestMode", 0, 1, false, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChildPnpTest, SecondBusOfOneDriverKeyReportsChildrenWhenTheFirstLeaves) {
    ShareOneDriverKey();
    HandsetSettings a;
    a.serialNumber = "FIRST";
    Plug(Handset(a));
    sim::usb::UsbPort *first = port;
    ASSERT_EQ(Children(first->Node()).size(), 4u);
    HandsetSettings b;
    b.serialNumber = "SECOND";
    Plug(Handset(b));
    sim::usb::UsbPort *second = port;
    ASSERT_TRUE(Started());
    EXPECT_EQ(Children(second->Node()).size(), 0u) << pnp->Tree();
    usb->Unplug(first);
    machine().RunUntilIdle();
    // The survivor was asked again and now reports its own.
    EXPECT_EQ(Children(second->Node()).size(), 4u) << pnp->Tree();
    EXPECT_NE(ChildWithDeviceId(kModem, second->Node()), nullptr);
    EXPECT_EQ(ChildWithDeviceId(kModem, second->Node())->instanceId, u"SECOND_00");
}

// The relations list a driver above the bus put in the request is kept, not
// replaced (its references would be lost and its pool leaked).
TEST_F(ChildPnpTest, RelationsFromAboveAreMerged) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    PDEVICE_OBJECT foreign = nullptr;
    ASSERT_EQ(IoCreateDevice(pnp->LoadedDriver("tx47fn"), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &foreign),
              STATUS_SUCCESS);
    foreign->Flags &= ~DO_DEVICE_INITIALIZING;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    pnp->RunOnPnpThread([&] {
        auto *above = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), kAboveTag));
        above->Count = 1;
        above->Objects[0] = foreign;
        ObReferenceObject(foreign);
        sim::test::App app(machine());
        auto r = app.SendIrp(
            Fdo(), IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, PASSIVE_LEVEL,
            [&](PIRP irp, PIO_STACK_LOCATION sl) {
                sl->Parameters.QueryDeviceRelations.Type = BusRelations;
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(above);
            },
            STATUS_SUCCESS);
        status = r.status;
        information = r.information;
    });
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto *list = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count, 5u);
    EXPECT_EQ(list->Objects[0], foreign);
    for (ULONG k = 0; k < list->Count; ++k) ObDereferenceObject(list->Objects[k]);
    ExFreePool(list);
    IoDeleteDevice(foreign);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kAboveTag), 0u);
}

// A bus device that cannot get its instance group fails its add: with
// policy 0 it would otherwise never report a child.
TEST_F(ChildPnpTest, NoInstanceGroupFailsTheAdd) {
    BeforeAdd([this](PDEVICE_OBJECT) { machine().PoolLedger().FailNth(1, 0x78446F49 /* "IoDx" */); });
    Plug(Handset());
    EXPECT_FALSE(Started());
    EXPECT_EQ(Problem(), STATUS_INSUFFICIENT_RESOURCES);
    machine().PoolLedger().ClearFaults();
    EXPECT_EQ(LiveBlocks(), 0u);
}

// The children counters after a child's PnP requests in any order: every
// change undone once, and nothing counted twice.
struct CountersCase {
    const char *name;
    std::vector<UCHAR> minors;  // sent to the modem child after it started
    LONG started, unstarted, fresh;
};

class CountersTest : public ChildPnpTest, public ::testing::WithParamInterface<CountersCase> {};

TEST_P(CountersTest, StayBalanced) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    sim::DevNode *modem = ChildWithDeviceId(kModem);
    ASSERT_NE(modem, nullptr);
    for (UCHAR minor : GetParam().minors) pnp->SendPnp(modem, minor);
    VORNBUS_BUS_CONTEXT *context = Context();
    EXPECT_EQ(context->StartedChildren, GetParam().started);
    EXPECT_EQ(context->UnstartedChildren, GetParam().unstarted);
    EXPECT_EQ(context->FreshChildren, GetParam().fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CountersTest,
    ::testing::Values(
        CountersCase{"SecondStart", {IRP_MN_START_DEVICE}, 4, 0, 0},
        CountersCase{"StopThenStop", {IRP_MN_STOP_DEVICE, IRP_MN_STOP_DEVICE}, 3, 1, 0},
        CountersCase{"SurpriseThenRemove", {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}, 3, 1, 1},
        CountersCase{"SurpriseRemoveStart", {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE, IRP_MN_START_DEVICE}, 4, 0, 0},
        CountersCase{"RemoveRemove", {IRP_MN_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}, 3, 1, 1},
        CountersCase{"StopRemoveStart", {IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE, IRP_MN_START_DEVICE}, 4, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChildPnpTest, SurpriseRemovalWithAChildOpenCompletesEverything) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    sim::test::App app(machine());
    sim::test::App::Handle h = 0;
    ASSERT_EQ(app.Open("\\Device\\tx47fn0", &h), STATUS_SUCCESS);
    sim::DevNode *opened = nullptr;
    for (sim::DevNode *c : Children())
        if (!c->drivers.empty() && c->pdo == Events().front().pdo) opened = c;
    ASSERT_NE(opened, nullptr);
    usb->Unplug(port);
    machine().RunUntilIdle();
    EXPECT_EQ(opened->state, sim::DevNodeState::SurpriseRemoved);
    ASSERT_NE(BusDriver(), nullptr) << "the stack waits for the handle";
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(BusDriver(), nullptr);
    EXPECT_EQ(LiveBlocks(), 0u);
}

// Windows may send the bus device its remove while a surprise-removed child
// still has a handle open (a bus driver must cope): the child is orphaned,
// and its own remove, later, still completes and deletes it. The bus's early
// remove stops at the lower filter here, as if the port below had it later
// with the rest of the tree.
// Plugs the handset, opens the modem's stand-in, unplugs, and sends the bus
// device its remove while that handle is open; returns the orphaned child.
class OrphanTest : public ChildPnpTest {
protected:
    PDEVICE_OBJECT Orphan(sim::test::App &app, sim::test::App::Handle *h) {
        Plug(Handset(), true);
        EXPECT_TRUE(Started());
        EXPECT_EQ(app.Open("\\Device\\tx47fn0", h), STATUS_SUCCESS);
        PDEVICE_OBJECT orphan = Events().front().pdo;
        usb->Unplug(port);
        machine().RunUntilIdle();
        PDEVICE_OBJECT bus = Fdo();
        EXPECT_NE(bus, nullptr);
        bustest::HoldNextRemoveAtFilter();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        pnp->RunOnPnpThread([&] {
            sim::test::App pnpSide(machine());
            status = pnpSide.SendIrp(bus, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE).status;
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        machine().RunUntilIdle();
        return orphan;
    }
};

TEST_F(OrphanTest, OutlivesTheBusAndIsRemovedByItsOwnRemove) {
    sim::test::App app(machine());
    sim::test::App::Handle h = 0;
    PDEVICE_OBJECT orphan = Orphan(app, &h);
    PDRIVER_OBJECT driver = BusDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(Fdo(), nullptr) << "the bus device is gone";
    VORNUSB_DEVICE_EXTENSION *o = VORNUSB_ExtensionOf(orphan);
    EXPECT_TRUE(o->Missing);
    EXPECT_EQ(o->LowerDeviceObject, nullptr);
    EXPECT_EQ(o->PhysicalDeviceObject, nullptr);
    // The orphan keeps the driver hooked: its requests still reach it.
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], VORNUSB_DispatchTrampoline[IRP_MJ_PNP]);
    EXPECT_EQ(app.SendIrp(orphan, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(BusDriver(), nullptr) << "the orphan's remove completed and it was deleted";
    EXPECT_EQ(LiveBlocks(), 0u);
}

// The handset plugged in again while the orphan of its first plug still
// waits for its handle: the new bus device shares the driver context the
// orphan keeps alive (a second context would hook the driver object twice).
TEST_F(OrphanTest, ReplugWhileAnOrphanWaits) {
    sim::test::App app(machine());
    sim::test::App::Handle h = 0;
    PDEVICE_OBJECT orphan = Orphan(app, &h);
    ASSERT_TRUE(VORNUSB_ExtensionOf(orphan)->Missing);
    VORNUSB_DRIVER_CONTEXT *kept = VORNUSB_ExtensionOf(orphan)->DriverContext;
    ASSERT_NE(kept, nullptr);

    HandsetSettings again;
    again.serialNumber = "AGAIN";
    port = usb->Plug(Handset(again));
    machine().RunUntilIdle();
    ASSERT_TRUE(Started()) << std::hex << Problem();
    EXPECT_EQ(VORNUSB_ExtensionOf(Fdo())->DriverContext, kept);
    EXPECT_EQ(Children().size(), 4u);
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
    machine().RunUntilIdle();
    // The new children are still served through the trampolines.
    EXPECT_EQ(BusDriver()->MajorFunction[IRP_MJ_PNP], VORNUSB_DispatchTrampoline[IRP_MJ_PNP]);
    ASSERT_EQ(pnp->RequestStop(ChildWithDeviceId(kModem)), STATUS_SUCCESS);
    EXPECT_EQ(ChildWithDeviceId(kModem)->state, sim::DevNodeState::Started);
    Unplug();
    EXPECT_EQ(BusDriver(), nullptr);
    EXPECT_EQ(LiveBlocks(), 0u);
}

// A child's own answers to requests it does not pass on, and the two it
// passes to the bus device's stack.
struct AnswerCase {
    const char *name;
    UCHAR minor;
    NTSTATUS status;
};

class ChildAnswers : public ChildPnpTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ChildAnswers, Answer) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    sim::DevNode *modem = ChildWithDeviceId(kModem);
    ASSERT_NE(modem, nullptr);
    ULONG_PTR information = 0;
    EXPECT_EQ(pnp->SendPnp(modem, GetParam().minor, &information), GetParam().status);
    if (GetParam().minor == IRP_MN_QUERY_REMOVE_DEVICE) pnp->SendPnp(modem, IRP_MN_CANCEL_REMOVE_DEVICE);
    if (GetParam().minor == IRP_MN_QUERY_STOP_DEVICE) pnp->SendPnp(modem, IRP_MN_CANCEL_STOP_DEVICE);
    EXPECT_EQ(VORNUSB_ExtensionOf(modem->pdo)->PnpState, VORNUSB_PNP_STARTED);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildAnswers,
    ::testing::Values(AnswerCase{"UsageNotificationRefused", IRP_MN_DEVICE_USAGE_NOTIFICATION, STATUS_UNSUCCESSFUL},
                      AnswerCase{"QueryRemoveSucceeds", IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
                      AnswerCase{"QueryStopSucceeds", IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                      // Passed down to the port, which does not answer it.
                      AnswerCase{"QueryInterfacePassedOn", IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED},
                      AnswerCase{"OtherLeavesTheStatus", IRP_MN_QUERY_RESOURCES, STATUS_NOT_SUPPORTED}),
    [](const auto &info) { return std::string(info.param.name); });

// A template that gives a child the bus's own hardware ID: the bus refuses
// to load on its own child instead of nesting until the IRP stack runs out.
TEST_F(ChildPnpTest, NoBusOnItsOwnChild) {
    PresetString("Scenarios\\Scenario_0\\ifc_00\\HardwareIdList", "USB\\Vid_$VID&Pid_$PID$,");
    Plug(Handset());
    ASSERT_TRUE(Started()) << std::hex << Problem();
    sim::DevNode *modem = nullptr;
    for (sim::DevNode *c : Children())
        if (c->deviceId == kModem) modem = c;
    ASSERT_NE(modem, nullptr) << pnp->Tree();
    EXPECT_NE(modem->state, sim::DevNodeState::Started);
    EXPECT_EQ(modem->problem, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Children(modem).empty());
    EXPECT_EQ(Children().size(), 4u);
}

TEST_F(ChildPnpTest, TargetRelationIsTheChild) {
    Plug(Handset());
    ASSERT_TRUE(Started());
    sim::DevNode *modem = ChildWithDeviceId(kModem);
    ASSERT_NE(modem, nullptr);
    ULONG_PTR information = 0;
    ASSERT_EQ(pnp->SendPnp(modem, IRP_MN_QUERY_DEVICE_RELATIONS, &information,
                           [](PIO_STACK_LOCATION sl) { sl->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }),
              STATUS_SUCCESS);
    auto *list = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count, 1u);
    EXPECT_EQ(list->Objects[0], modem->pdo);
    ObDereferenceObject(list->Objects[0]);
    ExFreePool(list);
}

}  // namespace

// Only the modem has a function driver: its siblings are never started, and
// the PnP manager still removes them after the bus device's early remove.
// The bus's teardown used to delete those never-started siblings, and the
// PnP manager's later remove of them reached deleted devices.
class LoneOrphanTest : public OrphanTest {
protected:
    void SetUp() override {
        ChildrenTest::SetUp();
        InstallFunctionDriver({kModem});
    }
};

TEST_F(LoneOrphanTest, SiblingsWithoutFunctionDriverAreRemovedAfterTheBusDevice) {
    sim::test::App app(machine());
    sim::test::App::Handle h = 0;
    PDEVICE_OBJECT orphan = Orphan(app, &h);
    EXPECT_TRUE(VORNUSB_ExtensionOf(orphan)->Missing);
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(BusDriver(), nullptr);
    EXPECT_EQ(LiveBlocks(), 0u);
}
